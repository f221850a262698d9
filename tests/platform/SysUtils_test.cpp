/*
 * Checks the string and number helpers at the edges of their ranges: bytes next to the ASCII
 * letters, control bytes, signs without digits, numbers just past 32 bits and text longer than a
 * small buffer. The tests share no state, so their order does not matter.
 */
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

TEST(SysUtils, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(UpperCase("abz-AZ\xe4\x7b"), "ABZ-AZ\xe4\x7b");
  EXPECT_EQ(LowerCase("ABZ@[\xc4"), "abz@[\xc4");
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("\xe4", "\xc4"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_EQ(CompareText("abc", "ABC"), 0);
  // The result counts from 0: "12:30 pm" and a blank fill offsets 0 to 8.
  EXPECT_EQ(PosText("AM", "12:30 pm am"), 9u);
}

TEST(SysUtils, TrimTreatsEveryControlByteAsBlank) {
  EXPECT_EQ(Trim("\x01\t value \r\n\x1f"), "value");
  EXPECT_EQ(TrimLeft("  a b  "), "a b  ");
  EXPECT_EQ(TrimRight("  a b \x7f"), "  a b \x7f");  // 127 is not a blank
  EXPECT_EQ(Trim("   "), "");
}

TEST(SysUtils, IntegerConversion) {
  EXPECT_EQ(StrToInt("-42"), -42);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_EQ(StrToIntDef("12a", 5), 5);
  EXPECT_EQ(StrToIntDef("", 5), 5);
  EXPECT_EQ(StrToIntDef("+", 5), 5);
  EXPECT_EQ(StrToIntDef("+-1", 5), 5);
  // One past the largest 32-bit value, so the default comes back; the 64-bit variant below still
  // takes it.
  EXPECT_EQ(StrToIntDef("2147483648", 5), 5);
  EXPECT_EQ(StrToInt64Def("2147483648", 5), 2147483648LL);
  try {
    StrToInt("x1");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

TEST(SysUtils, FormatGrowsBeyondItsSmallBuffer) {
  const std::string long_text(1000, 'x');
  EXPECT_EQ(Format("<%s>%d", long_text.c_str(), 5), "<" + long_text + ">5");
}

}  // namespace
}  // namespace httpserver
