/*
 * Asks fstatvfs how much room a file system has and subtracts the floor to keep free, holding the
 * result between 0 and the largest signed 64-bit number.
 */
#include "app/sharing/FreeSpace.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "app/sharing/WriteRefused.h"

namespace httpserver {

namespace {

constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

std::int64_t Bytes(std::uint64_t blocks, std::uint64_t blockSize) {
  // Divides before multiplying, so a product past the signed range is capped instead of wrapping.
  if (blockSize != 0 && blocks > static_cast<std::uint64_t>(kUnbounded) / blockSize) return kUnbounded;
  return static_cast<std::int64_t>(blocks * blockSize);
}

}  // namespace

std::int64_t FreeSpaceFloor(std::int64_t fileSystemSize, std::int64_t minFreeSpace) {
  if (minFreeSpace >= 0) return minFreeSpace;
  // 10 GiB keeps about 102 MiB free, 100 GiB the 256 MiB cap.
  return std::min(fileSystemSize / 100, kDefaultFreeSpaceCap);
}

std::int64_t SpaceLeftOn(int fd, std::int64_t minFreeSpace) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) {
    throw EWriteRefused(500, "The free space could not be read", "fstatvfs: " + SysErrorMessage(errno));
  }
  if (info.f_blocks == 0) return kUnbounded;
  // f_bavail leaves out blocks reserved for privileged users.
  const std::int64_t available = Bytes(info.f_bavail, info.f_frsize);
  const std::int64_t floor = FreeSpaceFloor(Bytes(info.f_blocks, info.f_frsize), minFreeSpace);
  return std::max<std::int64_t>(0, available - floor);
}

}  // namespace httpserver
