// Validators, preconditions and byte ranges of a stored representation.
#include "Protocols/IdHTTPConditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocols/IdHeaderList.h"

namespace httpserver {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kModified = 784111777;

// Of takes the size and the modification time in nanoseconds. The 5 extra nanoseconds put the time
// just past a whole second, so the tests can tell the two precisions apart.
TIdFileValidators Validators() {
  return TIdFileValidators::Of(100, kModified * 1000000000LL + 5);
}

TEST(FileValidatorsTest, TagFromSizeAndNanosecondsTimeFromSeconds) {
  const TIdFileValidators validators = Validators();
  // The tag joins two hexadecimal numbers in quotes: the size, where 100 is 64, and the full
  // nanosecond time.
  EXPECT_EQ(validators.ETag, "\"64-ae1b981bc490a05\"");
  // The seconds value drops the 5 nanoseconds, because HTTP dates cannot express them.
  EXPECT_EQ(validators.ModifiedSeconds, kModified);
  // A change within the same second still changes the tag, and so does one of the size alone.
  EXPECT_NE(TIdFileValidators::Of(100, kModified * 1000000000LL + 6).ETag, validators.ETag);
  EXPECT_NE(TIdFileValidators::Of(101, kModified * 1000000000LL + 5).ETag, validators.ETag);
}

// One set of header lines with two expected outcomes, since the same condition can mean "not
// modified" for a read and a failure for another method.
struct PreconditionCase {
  std::vector<std::string> lines;
  TIdPrecondition get;   // for GET and HEAD
  TIdPrecondition post;  // for other methods
};

TEST(PreconditionsTest, StrongValidatorsWinOverDatesAndMethodsDecide304Or412) {
  const std::string tag = Validators().ETag;
  const std::string weak = "W/" + tag;
  // These dates lie one second before, exactly at and one second after the modification time. Each
  // uses a different one of the three date forms, so the conditions are also shown to accept all
  // of them.
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* same = "Sunday, 06-Nov-94 08:49:37 GMT";
  const char* after = "Sun Nov  6 08:49:38 1994";
  using P = TIdPrecondition;
  // Repeated If-None-Match lines act as one list. An unreadable date is ignored, and the date in
  // 2100 gives Proceed although it is later than the modification time. When If-Match holds,
  // If-None-Match is still evaluated, so both naming the current tag gives NotModified for GET.
  const PreconditionCase cases[] = {
      {{}, P::Proceed, P::Proceed},
      // If-None-Match: weak comparison, lists, "*".
      {{"If-None-Match: " + tag}, P::NotModified, P::Failed},
      {{"If-None-Match: " + weak}, P::NotModified, P::Failed},
      {{"If-None-Match: \"other\", " + tag}, P::NotModified, P::Failed},
      {{"If-None-Match: \"other\"", "If-None-Match: " + tag}, P::NotModified, P::Failed},
      {{"If-None-Match: *"}, P::NotModified, P::Failed},
      {{"If-None-Match: \"other\""}, P::Proceed, P::Proceed},
      // If-Modified-Since: only for GET and HEAD, only without If-None-Match.
      {{std::string("If-Modified-Since: ") + same}, P::NotModified, P::Proceed},
      {{std::string("If-Modified-Since: ") + after}, P::NotModified, P::Proceed},
      {{std::string("If-Modified-Since: ") + before}, P::Proceed, P::Proceed},
      {{"If-Modified-Since: not a date"}, P::Proceed, P::Proceed},
      {{"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, P::Proceed, P::Proceed},
      {{"If-None-Match: \"other\"", std::string("If-Modified-Since: ") + after}, P::Proceed, P::Proceed},
      // If-Match: strong comparison; a failure comes before anything else.
      {{"If-Match: " + tag}, P::Proceed, P::Proceed},
      {{"If-Match: *"}, P::Proceed, P::Proceed},
      {{"If-Match: " + weak}, P::Failed, P::Failed},
      {{"If-Match: \"other\""}, P::Failed, P::Failed},
      {{"If-Match: \"other\"", "If-None-Match: " + tag}, P::Failed, P::Failed},
      {{"If-Match: " + tag, "If-None-Match: " + tag}, P::NotModified, P::Failed},
      // If-Unmodified-Since: only without If-Match.
      {{std::string("If-Unmodified-Since: ") + before}, P::Failed, P::Failed},
      {{std::string("If-Unmodified-Since: ") + same}, P::Proceed, P::Proceed},
      {{"If-Match: " + tag, std::string("If-Unmodified-Since: ") + before}, P::Proceed, P::Proceed},
  };
  for (const PreconditionCase& c : cases) {
    // Each case starts with an empty list, so no condition carries over from the one before.
    TIdHeaderList lines;
    for (const std::string& line : c.lines) lines.Add(line);
    // The second argument says whether the method is GET or HEAD; the two calls differ in nothing
    // else.
    EXPECT_EQ(EvaluatePreconditions(lines, true, Validators()), c.get) << lines.Text();
    EXPECT_EQ(EvaluatePreconditions(lines, false, Validators()), c.post) << lines.Text();
  }
}

// A header value, the size of the representation and the expected selection. Both ends of a range
// are inclusive, so {0, 0} is one byte.
struct RangeCase {
  const char* header;
  std::int64_t size;
  TIdRangeSelection::Kind outcome;
  std::vector<TIdByteRange> ranges;
};

TEST(ByteRangesTest, SelectsSatisfiableRangesInOrder) {
  using K = TIdRangeSelection::Kind;
  // Ends are clamped to the last byte, and a suffix counts back from the end: -5 of 1000 is 995 to
  // 999. Ranges keep the order of the request, and one that lies outside is dropped as long as
  // another remains. A suffix of 995 starts at byte 5 and so overlaps 0-9, which selects the whole
  // representation.
  const RangeCase cases[] = {
      {"bytes=0-99", 1000, K::Partial, {{0, 99}}},
      {"bytes=900-", 1000, K::Partial, {{900, 999}}},
      {"bytes=-100", 1000, K::Partial, {{900, 999}}},
      {"bytes=-5000", 1000, K::Partial, {{0, 999}}},
      {"bytes=990-5000", 1000, K::Partial, {{990, 999}}},
      {"BYTES = 0-0", 1000, K::Partial, {{0, 0}}},
      {"bytes=0-9, 20-29, -5", 1000, K::Partial, {{0, 9}, {20, 29}, {995, 999}}},
      {"bytes=20-29,0-9", 1000, K::Partial, {{20, 29}, {0, 9}}},
      {"bytes=0-9, 5000-6000", 1000, K::Partial, {{0, 9}}},
      {"bytes=,0-9,", 1000, K::Partial, {{0, 9}}},
      // Nothing inside the representation.
      {"bytes=1000-", 1000, K::Unsatisfiable, {}},
      {"bytes=-0", 1000, K::Unsatisfiable, {}},
      {"bytes=0-", 0, K::Unsatisfiable, {}},
      {"bytes=-1", 0, K::Unsatisfiable, {}},
      // Malformed.
      {"bytes=", 1000, K::Unsatisfiable, {}},
      {"bytes=abc", 1000, K::Unsatisfiable, {}},
      {"bytes=9-5", 1000, K::Unsatisfiable, {}},
      {"bytes=0-9-", 1000, K::Unsatisfiable, {}},
      {"bytes=+1-5", 1000, K::Unsatisfiable, {}},
      {"bytes=1 -5", 1000, K::Unsatisfiable, {}},
      // Ignored: another unit, no unit, overlaps, too many ranges.
      {"items=0-9", 1000, K::Whole, {}},
      {"0-9", 1000, K::Whole, {}},
      {"bytes=0-9, 5-20", 1000, K::Whole, {}},
      {"bytes=0-9, -995", 1000, K::Whole, {}},
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30,32-32",
       1000,
       K::Whole,
       {}},
  };
  for (const RangeCase& c : cases) {
    const TIdRangeSelection selection = SelectByteRanges(c.header, c.size);
    EXPECT_EQ(selection.Outcome, c.outcome) << c.header;
    // The list of ranges is compared only for Partial; the other outcomes make no promise about it
    // here.
    if (c.outcome == K::Partial) {
      EXPECT_EQ(selection.Ranges, c.ranges) << c.header;
    }
  }
  // Sixteen ranges are still accepted; the case with seventeen above falls back to the whole
  // representation. Together they fix the limit from both sides.
  EXPECT_EQ(SelectByteRanges("bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,"
                             "26-26,28-28,30-30",
                             1000)
                .Ranges.size(),
            16u);
}

TEST(ByteRangesTest, IfRangeMatchesTheStrongTagOrTheExactDate) {
  const TIdFileValidators validators = Validators();
  // An empty value means no If-Range condition was sent, so the range may be used.
  EXPECT_TRUE(IfRangeHolds("", validators));
  EXPECT_TRUE(IfRangeHolds(validators.ETag, validators));
  // The weak form fails although its quoted part is identical, because parts of a representation
  // may be combined only when the bytes are known to be the same.
  EXPECT_FALSE(IfRangeHolds("W/" + validators.ETag, validators));
  EXPECT_FALSE(IfRangeHolds("\"other\"", validators));
  EXPECT_TRUE(IfRangeHolds("Sun, 06 Nov 1994 08:49:37 GMT", validators));
  // The date must be equal, not just late enough: one second after the modification time already
  // fails, where If-Modified-Since would accept it.
  EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:38 GMT", validators));
  EXPECT_FALSE(IfRangeHolds("garbage", validators));
}

}  // namespace
}  // namespace httpserver
