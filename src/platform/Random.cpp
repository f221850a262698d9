/*
 * Draws bytes from the kernel and builds uniform numbers and text on them.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/SysUtils.h"

namespace httpserver {

void SecureRandomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError(SysErrorMessage(errno));
    }
    // getrandom may give fewer bytes than asked, so the loop goes on behind those already filled.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint32_t SecureRandomBelow(std::uint32_t bound) {
  // Reject draws from the incomplete top range so every result is equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  // For a bound of 10 the limit is 4294967290: the six values from there up are drawn again,
  // leaving each remainder equally many values.
  for (;;) {
    std::uint32_t value = 0;
    SecureRandomBytes(&value, sizeof value);
    if (value < limit) return value % bound;
  }
}

std::string SecureRandomText(std::string_view alphabet, std::size_t length) {
  std::string text(length, '\0');
  for (char& c : text) c = alphabet[SecureRandomBelow(static_cast<std::uint32_t>(alphabet.size()))];
  return text;
}

}  // namespace httpserver
