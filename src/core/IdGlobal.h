// Byte sequences and the conversions between bytes and single-byte text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

using TIdBytes = std::vector<std::uint8_t>;

/// One byte per character, no conversion.
inline TIdBytes ToBytes(std::string_view text) { return TIdBytes(text.begin(), text.end()); }
inline std::string BytesToString(const TIdBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace httpserver
