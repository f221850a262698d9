/*
 * Stateless filters that hold a port entry to ASCII digits, key by key or as a whole text, and
 * replace a blank entry with the default.
 */
#include "app/PortField.h"

#include "platform/SysUtils.h"

namespace httpserver {

namespace {
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

void FilterPortKey(char& key) {
  if (key != '\b' && !IsDigit(key)) key = '\0';
}

std::string PortDigitsOnly(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (IsDigit(c)) digits += c;
  }
  return digits;
}

std::string PortTextOnExit(std::string_view text) {
  // Trim serves only the test: " 81 " comes back with its blanks.
  if (Trim(text).empty()) return std::string(kDefaultPortText);
  return std::string(text);
}

}  // namespace httpserver
