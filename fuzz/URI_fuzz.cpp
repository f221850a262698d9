// Request targets: the URI splitter, %xx decoding and slash normalisation.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdURI.h"
#include "platform/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decoded = DecodeUrlEscapes(text);
    if (decoded.size() > text.size()) std::abort();  // decoding never grows the text
    const std::string slashes = NormalizeSlashes(text);
    if (slashes.size() != text.size() || slashes.find('\\') != std::string::npos) std::abort();
    const TIdURI uri(text);
    (void)DecodeUrlEscapes(uri.FolderPath);
    (void)DecodeUrlEscapes(uri.DocumentName);
  } catch (const Exception&) {
    // Errors of the engine's tree are answers; anything else is a finding.
  }
  return 0;
}
