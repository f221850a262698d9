// The room left on a file system above the floor of free space the server keeps.
#pragma once

#include <cstdint>

namespace httpserver {

/// The default floor's cap: 1% of the file system, but never more than this.
inline constexpr std::int64_t kDefaultFreeSpaceCap = 256LL * 1024 * 1024;

/// The bytes to keep free on a file system of `fileSystemSize` bytes: `minFreeSpace` when it is 0 or
/// more, else min(1% of the size, kDefaultFreeSpaceCap).
std::int64_t FreeSpaceFloor(std::int64_t fileSystemSize, std::int64_t minFreeSpace);

/// Bytes that may still be written on the file system holding `fd` before its free space falls below
/// the floor (0 when it is there already). A file system that reports no size at all (some network and
/// user-space ones) has no floor to keep. Raises EWriteRefused(500) when the system cannot tell.
std::int64_t SpaceLeftOn(int fd, std::int64_t minFreeSpace);

}  // namespace httpserver
