#include "Protocols/IdCoderMIME.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace httpserver {
namespace {

using namespace std::string_literals;

TEST(IdCoderMIMETest, EncodesKnownVectorsAndDecodesThemBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {":", "Og=="},
      {"u:p", "dTpw"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  TIdEncoderMIME encoder;
  TIdDecoderMIME decoder;
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encoder.EncodeText(plain), encoded);
    EXPECT_EQ(TIdEncoderMIME::EncodeString(plain), encoded);
    EXPECT_EQ(decoder.DecodeText(encoded), plain);
    EXPECT_EQ(TIdDecoderMIME::DecodeString(encoded), plain);
  }
}

TEST(IdCoderMIMETest, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string plain = all.substr(cut);
    const std::string encoded = TIdEncoderMIME::EncodeString(plain);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(TIdDecoderMIME::DecodeString(encoded), plain);
  }
}

TEST(IdCoderMIMETest, DecoderOddInputs) {
  const std::pair<std::string, std::string> cases[] = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"YWJjZA", "abc"},  // 1 to 3 characters left at the end are ignored
      {"YWJjZGV", "abc"},
      {"YWJjZ", "abc"},
      {"QQ==YWJj", "A"},              // "=" in third place: last group decoded
      {"QUI=YWJj", "AB"},             // "=" in fourth place: last group decoded
      {"QQ=AYWJj", "A"},              // a fill in third place stops whatever the fourth is
      {"QQ==\x80\x80\x80\x80", "A"},  // groups after the stop are not looked at
      {"YWJj\x80", "abc"},            // nor are the ignored trailing characters
      {"!!!!", "\xFF\xFF\xFF"},       // outside the alphabet: garbage bytes, no error
      {"YW Jj", "a\x7F\xC9"},         // blanks are not skipped
      {"====", "\xFF"},
  };
  for (const auto& [encoded, plain] : cases)
    EXPECT_EQ(TIdDecoderMIME::DecodeString(encoded), plain) << encoded;
}

TEST(IdCoderMIMETest, CodeZeroOrAbove127RaisesRangeErrorAndGivesNothing) {
  TIdDecoderMIME decoder;
  for (const std::string& bad : {"YWJj\x80QQ=="s, "YWJjQ\xC3\xA9=="s, "YWJj\0QQ="s, "\xFFWJj"s}) {
    std::string result = "untouched";
    EXPECT_THROW(result = decoder.DecodeText(bad), ERangeError);
    EXPECT_EQ(result, "untouched");
    EXPECT_THROW(TIdDecoderMIME::DecodeString(bad), ERangeError);
  }
}

TEST(IdCoderMIMETest, DecodeTableAndCoderSettings) {
  const TIdDecodeTable& table = TIdDecoderMIME::MimeDecodeTable();
  EXPECT_EQ(table['A'], 0);
  EXPECT_EQ(table['a'], 26);
  EXPECT_EQ(table['0'], 52);
  EXPECT_EQ(table['+'], 62);
  EXPECT_EQ(table['/'], 63);
  EXPECT_EQ(table['='], 255);
  EXPECT_EQ(table['-'], 255);

  // The generic classes follow their alphabet and fill character.
  TIdEncoder3to4 encoder;
  encoder.CodingTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  encoder.FillChar = '.';
  EXPECT_EQ(encoder.EncodeText("\xFB\xFF"), "-_8.");
  encoder.CodingTable = "short";
  EXPECT_THROW(encoder.EncodeText("x"), Exception);

  TIdDecoderMIME decoder;
  decoder.FillChar = '.';
  EXPECT_EQ(decoder.DecodeText("QQ..YWJj"), "A");
}

}  // namespace
}  // namespace httpserver
