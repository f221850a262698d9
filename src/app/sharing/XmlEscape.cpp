#include "app/sharing/XmlEscape.h"

#include <array>
#include <cstdint>

namespace httpserver {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

/// Which bytes can be copied as they are: printable ASCII but the five specials, and tab and LF
/// in content. Everything else takes a closer look.
constexpr std::array<bool, 256> PlainBytes(bool attribute) {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : std::string_view("&<>\"'")) plain[static_cast<unsigned char>(c)] = false;
  plain['\t'] = plain['\n'] = !attribute;
  return plain;
}
constexpr std::array<bool, 256> kPlainInContent = PlainBytes(false);
constexpr std::array<bool, 256> kPlainInAttribute = PlainBytes(true);

bool IsContinuation(std::uint8_t c) {
  return (c & 0xC0) == 0x80;
}

/// The well-formed UTF-8 sequence that starts at text[i] (a byte of 0x80 or more): its length, and
/// whether XML allows the character. Length 0 when the byte starts no well-formed sequence.
struct TSequence {
  std::size_t Length = 0;
  bool Allowed = false;
};

TSequence SequenceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) -> std::uint8_t {
    return i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : 0;
  };
  const std::uint8_t lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return IsContinuation(byte(1)) ? TSequence{2, true} : TSequence{};
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The second byte's range rules out overlong forms (E0) and the surrogates (ED).
    const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    if (byte(1) < low || byte(1) > high || !IsContinuation(byte(2))) return {};
    const bool nonCharacter = lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE;  // U+FFFE, U+FFFF
    return {3, !nonCharacter};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // Overlong forms (F0) and code points past U+10FFFF (F4) fail on the second byte.
    const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < low || byte(1) > high || !IsContinuation(byte(2)) || !IsContinuation(byte(3))) return {};
    return {4, true};
  }
  return {};
}

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute) {
  const std::array<bool, 256>& plain = attribute ? kPlainInAttribute : kPlainInContent;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t runStart = i;
    while (i < text.size() && plain[static_cast<unsigned char>(text[i])]) ++i;
    out.append(text.data() + runStart, i - runStart);
    if (i == text.size()) break;
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80) {
          out += kReplacement;  // a control byte
          break;
        }
        // A stray byte is replaced alone, a whole character XML does not allow as one.
        if (const TSequence sequence = SequenceAt(text, i); sequence.Length > 0) {
          if (sequence.Allowed) {
            out.append(text.data() + i, sequence.Length);
          } else {
            out += kReplacement;
          }
          i += sequence.Length - 1;
        } else {
          out += kReplacement;
        }
        break;
    }
    ++i;
  }
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendXmlEscaped(out, text);
  return out;
}

}  // namespace httpserver
