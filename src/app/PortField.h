// Rules of the port field: only digits, and "80" when left empty.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

/// The port shown when the field is left empty.
inline constexpr std::string_view kDefaultPortText = "80";

/// Key press filter: backspace (code 8) and the digits pass; every other key becomes code 0.
void FilterPortKey(char& key);
/// The text with every character that is not a digit removed, digits kept in order.
std::string PortDigitsOnly(std::string_view text);
/// The text the field shows when the focus leaves it: "80" when it is blank, else unchanged.
std::string PortTextOnExit(std::string_view text);

}  // namespace httpserver
