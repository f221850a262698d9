// The CRC-32 of zip and gzip (reflected polynomial 0xEDB88320), as zlib's crc32() computes it, but
// several times faster on processors with carry-less multiplication: the zip answer of a folder
// reads every file once for it before the file is sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpserver {

/// `crc` continued over `length` bytes at `data`; start with 0. The same value as zlib's crc32_z.
std::uint32_t UpdateCrc32(std::uint32_t crc, const void* data, std::size_t length);

}  // namespace httpserver
