#include "Protocols/IdHTTPRequestInfo.h"

#include "Protocols/IdURI.h"

namespace httpserver {

void TIdHTTPRequestInfo::DecodeParams(std::string_view text) {
  DecodedParams.Clear();
  std::string piece;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    piece.assign(text.substr(start, end - start));
    for (char& c : piece) {
      if (c == '+') c = ' ';
    }
    // Decoded whole, before any split into name and value: an encoded "=" separates when read by
    // name, an encoded "&" never splits.
    DecodedParams.Add(DecodeUrlEscapes(piece));
    start = end + 1;
  }
}

}  // namespace httpserver
