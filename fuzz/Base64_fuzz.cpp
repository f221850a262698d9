// Base64: any text decoded (as an Authorization value is), and any bytes encoded and decoded back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdCoderMIME.h"
#include "platform/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decoded = TIdDecoderMIME::DecodeString(text);
    if (decoded.size() > text.size()) std::abort();
  } catch (const Exception&) {
    // Bytes outside ASCII raise the range error: an answer, not a finding.
  }
  const std::string encoded = TIdEncoderMIME::EncodeString(text);
  if (encoded.size() != (text.size() + 2) / 3 * 4) std::abort();
  if (TIdDecoderMIME::DecodeString(encoded) != text) std::abort();  // the round trip keeps every byte
  return 0;
}
