// Unpredictable numbers from the operating system's CSPRNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace httpserver {

/// Fills `buffer` with bytes from getrandom(2); raises EOSError when the kernel refuses.
void SecureRandomBytes(void* buffer, std::size_t size);
/// A number drawn uniformly from 0 to `bound` - 1 (no modulo bias); `bound` must be above 0.
std::uint32_t SecureRandomBelow(std::uint32_t bound);
/// `length` characters, each drawn uniformly from `alphabet`.
std::string SecureRandomText(std::string_view alphabet, std::size_t length);

}  // namespace httpserver
