/*
 * Converts between bytes and Base64 text, three bytes to four characters. Encode3to4 and
 * Decode4to3 do all the work. The component methods pass them the object's own table and fill
 * character, while the static one-shot methods pass the fixed Base64 ones.
 */
#include "Protocols/IdCoderMIME.h"

#include "core/IdException.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

constexpr TIdDecodeTable BuildDecodeTable(std::string_view alphabet) {
  TIdDecodeTable table{};
  for (auto& entry : table) entry = 255;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

// Built at compile time: the fill character has no entry of its own and reads as 255.
constexpr TIdDecodeTable kMimeDecodeTable = BuildDecodeTable(kBase64CodingTable);

// Man becomes TWFu, and a single a becomes YQ==. The alphabet must have 64 characters, since
// six-bit values index it unchecked.
std::string Encode3to4(std::string_view text, std::string_view alphabet, char fill) {
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t i) {
    // Going through unsigned char keeps bytes above 127 from being sign-extended over their
    // neighbours' bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t left = text.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits; one byte left gives two characters and two fills.
    const std::uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += left == 2 ? alphabet[v >> 6 & 63] : fill;
    out += fill;
  }
  return out;
}

void Decode4to3(std::string_view input, const TIdDecodeTable& table, char fill, std::string& output) {
  output.reserve(output.size() + input.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= input.size(); i += 4) {
    std::uint32_t combined = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto code = static_cast<unsigned char>(input[i + k]);
      // The table has 128 entries, so a higher code would index past its end.
      if (code == 0 || code > 127) throw ERangeError("Range check error");
      // The fill reads as 255, which is eight bits wide and spills two bits upwards. In third
      // place it covers bits 6 to 13, clear of the first byte at bits 16 to 23, so YQ== still
      // gives a.
      combined |= static_cast<std::uint32_t>(table[code]) << (18 - 6 * k);
    }
    output += static_cast<char>(combined >> 16 & 0xFF);
    if (input[i + 2] == fill) return;
    output += static_cast<char>(combined >> 8 & 0xFF);
    if (input[i + 3] == fill) return;
    output += static_cast<char>(combined & 0xFF);
  }
}

}  // namespace

std::string TIdDecoder::DecodeText(std::string_view text) const {
  std::string out;
  Decode(text, out);
  return out;
}

std::string TIdEncoder3to4::EncodeText(std::string_view text) const {
  // CodingTable is a public field, so its length is checked before each use.
  if (CodingTable.size() != 64) throw EIdException("Coding table must have 64 characters");
  return Encode3to4(text, CodingTable, FillChar);
}

void TIdDecoder4to3::Decode(std::string_view input, std::string& output) const {
  Decode4to3(input, DecodeTable, FillChar, output);
}

TIdEncoderMIME::TIdEncoderMIME() {
  CodingTable = kBase64CodingTable;
  FillChar = '=';
}

std::string TIdEncoderMIME::EncodeString(std::string_view text) {
  return Encode3to4(text, kBase64CodingTable, '=');
}

TIdDecoderMIME::TIdDecoderMIME() {
  // Copies the shared table, so changing DecodeTable affects this object alone.
  DecodeTable = kMimeDecodeTable;
  FillChar = '=';
}

std::string TIdDecoderMIME::DecodeString(std::string_view text) {
  std::string out;
  Decode4to3(text, kMimeDecodeTable, '=', out);
  return out;
}

const TIdDecodeTable& TIdDecoderMIME::MimeDecodeTable() {
  return kMimeDecodeTable;
}

}  // namespace httpserver
