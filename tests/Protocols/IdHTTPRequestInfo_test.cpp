#include "Protocols/IdHTTPRequestInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpserver {
namespace {

struct DecodeCase {
  const char* text;
  std::vector<std::string> lines;
};

class DecodeParamsTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeParamsTest, GivesOneDecodedLinePerPiece) {
  TIdHTTPRequestInfo request;
  request.DecodedParams.Add("stale=1");
  request.DecodeParams(GetParam().text);
  EXPECT_EQ(request.DecodedParams.Lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeParamsTest,
                         ::testing::Values(DecodeCase{"a=1&b=2", {"a=1", "b=2"}},
                                           DecodeCase{"a=1&&b=2", {"a=1", "", "b=2"}},
                                           DecodeCase{"&a=1", {"", "a=1"}}, DecodeCase{"a=1&", {"a=1"}},
                                           DecodeCase{"a+b=c%20d", {"a b=c d"}},
                                           DecodeCase{"a%2Bb=1", {"a+b=1"}}, DecodeCase{"x%3Dy=1", {"x=y=1"}},
                                           DecodeCase{"a=%26&b", {"a=&", "b"}},
                                           DecodeCase{"a=1&a=2", {"a=1", "a=2"}}, DecodeCase{"", {}}));

TEST(IdHTTPRequestInfoTest, ParamReadsTheFirstLineOfTheNameWithoutRegardToCase) {
  TIdHTTPRequestInfo request;
  request.DecodeParams("A=1&a=2&x%3Dy=1&novalue&ParamName=colour");
  EXPECT_EQ(request.Param("a"), "1");
  EXPECT_EQ(request.Param("x"), "y=1");  // an encoded "=" separates once decoded
  EXPECT_EQ(request.Param("novalue"), "");
  EXPECT_EQ(request.Param("paramname"), "colour");
  EXPECT_EQ(request.Param("missing"), "");
}

TEST(IdHTTPRequestInfoTest, StartsEmpty) {
  TIdHTTPRequestInfo request;
  EXPECT_EQ(request.CommandKind, hcUnknown);
  EXPECT_EQ(request.ContentLength(), -1);
  EXPECT_FALSE(request.HasAuthorization);
  EXPECT_EQ(request.Cookies.Count(), 0);
  EXPECT_EQ(request.DecodedParams.Count(), 0);
  EXPECT_EQ(request.RequestBody, nullptr);
  EXPECT_EQ(request.Session, nullptr);
}

}  // namespace
}  // namespace httpserver
