// Base64 (RFC 2045 alphabet) text encoder and decoder components.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/IdComponent.h"

namespace httpserver {

/// Abstract text encoder. Created for one use on the calling thread.
class TIdEncoder : public TIdBaseComponent {
 public:
  /// The encoded form of `text` (bytes as single-byte characters).
  virtual std::string EncodeText(std::string_view text) const = 0;
};

/// Abstract text decoder. Created for one use on the calling thread.
class TIdDecoder : public TIdBaseComponent {
 public:
  /// The decoded bytes of `text` as single-byte characters. Nothing is returned when decoding raises.
  std::string DecodeText(std::string_view text) const;

 protected:
  /// Appends the decoded bytes of `input` to `output`.
  virtual void Decode(std::string_view input, std::string& output) const = 0;
};

/// Encoder that turns each group of three bytes into four characters of `CodingTable`.
class TIdEncoder3to4 : public TIdEncoder {
 public:
  /// The 64-character alphabet; position i stands for the six-bit value i.
  std::string CodingTable;
  /// Pads the last group to four characters.
  char FillChar = '=';

  std::string EncodeText(std::string_view text) const override;
};

/// Decode table: one entry per character code 1 to 127 (entry 0 is unused); 255 marks a character
/// outside the alphabet.
using TIdDecodeTable = std::array<std::uint8_t, 128>;

/// Decoder that turns each group of four characters into three bytes.
class TIdDecoder4to3 : public TIdDecoder {
 public:
  /// Six-bit value of each character code; see TIdDecodeTable.
  TIdDecodeTable DecodeTable{};
  /// A group with this character in its third or fourth place is the last one decoded.
  char FillChar = '=';

 protected:
  /// Groups of four from the start; 1 to 3 characters left at the end are ignored. A character code of
  /// 0 or above 127 raises ERangeError. Characters outside the alphabet give garbage bytes, no error.
  void Decode(std::string_view input, std::string& output) const override;
};

/// The RFC 2045 Base64 alphabet.
inline constexpr std::string_view kBase64CodingTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// Base64 encoder: RFC 2045 alphabet, "=" fill, no line breaks.
class TIdEncoderMIME : public TIdEncoder3to4 {
 public:
  TIdEncoderMIME();
  /// One-shot encode without making a component (for hot paths).
  static std::string EncodeString(std::string_view text);
};

/// Base64 decoder: RFC 2045 alphabet, "=" fill.
class TIdDecoderMIME : public TIdDecoder4to3 {
 public:
  TIdDecoderMIME();
  /// One-shot decode without making a component (for hot paths); raises as DecodeText does.
  static std::string DecodeString(std::string_view text);
  /// The decode table of the Base64 alphabet, built once.
  static const TIdDecodeTable& MimeDecodeTable();
};

}  // namespace httpserver
