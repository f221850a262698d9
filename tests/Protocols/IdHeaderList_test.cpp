/*
 * Checks how a list of raw header lines is read by name, changed and folded. Reading splits a line
 * at its first colon and joins the continuation lines below it; writing replaces a header together
 * with its continuations and breaks long lines at the fold width. The tests build a list from
 * literal lines, make one change and compare all resulting lines, so a stray or missing
 * continuation shows up. The folding tests also read a folded header back, or compare PutFolded
 * with SplitFolded, to tie both directions together.
 */
#include "Protocols/IdHeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpserver {
namespace {

// Adds each line as it stands, so tests can hold lines without a colon or continuations without a
// header.
TIdHeaderList ListOf(const std::vector<std::string>& lines) {
  TIdHeaderList list;
  for (const auto& line : lines) list.Add(line);
  return list;
}

// Takes the base list type, so it serves header lists and plain value lists alike.
std::vector<std::string> LinesOf(const TStringList& list) {
  return list.Lines();
}

// Gives 7 * count - 1 characters, for example 167 for 24 words. Each word repeats one letter,
// which makes a lost or swapped word visible.
std::string SixLetterWords(int count) {
  std::string words;
  for (int i = 0; i < count; ++i) {
    if (i > 0) words += ' ';
    words += std::string(6, static_cast<char>('a' + i % 26));
  }
  return words;
}

TEST(HeaderListTest, NamesAndValuesSplitAtTheFirstColon) {
  const TIdHeaderList list =
      ListOf({"Host: example.com:8080", "X-Empty:", "Odd :value", "no colon here", "Content-Type:text/html"});
  EXPECT_EQ(list.LineName(0), "Host");
  // Only the first colon separates, so the port stays in the value.
  EXPECT_EQ(list.LineValue(0), "example.com:8080");
  EXPECT_EQ(list.ValueByName("host"), "example.com:8080");
  EXPECT_EQ(list.LineValue(1), "");
  EXPECT_EQ(list.FindName("x-empty"), 1);
  // Names are never trimmed: "Odd " does not match "Odd".
  EXPECT_EQ(list.LineName(2), "Odd ");
  EXPECT_EQ(list.FindName("Odd"), -1);
  EXPECT_EQ(list.FindName("odd "), 2);
  EXPECT_EQ(list.LineName(3), "");
  // A name with a colon matches no line; the empty name matches the first line without a colon.
  EXPECT_EQ(list.FindName("Host: example.com"), -1);
  EXPECT_EQ(list.FindName(""), 3);
  EXPECT_EQ(list.ValueByName("Content-Type"), "text/html");
  EXPECT_EQ(list.ValueByName("Missing"), "");
  // An index outside the list gives an empty value and raises nothing, below zero as well as at
  // Count().
  EXPECT_EQ(list.LineValue(-1), "");
  EXPECT_EQ(list.LineValue(list.Count()), "");
}

TEST(HeaderListTest, ContinuationLinesJoinWithSingleSpaces) {
  TIdHeaderList list =
      ListOf({"X-Long: first  ", "\tsecond part", "    third", "X-Next: next", " next-more", "", " orphan"});
  // Blanks around each break shrink to one space: the two after "first", the tab and the four
  // before "third".
  EXPECT_EQ(list.ValueByName("X-Long"), "first second part third");
  // The empty line ends the header, so " orphan" belongs to no value.
  EXPECT_EQ(list.ValueByName("X-Next"), "next next-more");
  // Now only the header's own line is read; its trailing blanks are still trimmed.
  list.JoinContinuations = false;
  EXPECT_EQ(list.ValueByName("X-Long"), "first");
  EXPECT_EQ(list.ValueByName("X-Next"), "next");
}

TEST(HeaderListTest, CollectValuesTakesEveryMatchingLineInOrder) {
  const TIdHeaderList list = ListOf({"Cookie: a=1", "Host: h", "cookie: b=2;", " c=3", "COOKIE: d=4"});
  TStringList values;
  values.Add("kept");
  list.CollectValues("Cookie", &values);
  // Values are appended after what the destination already holds, and a header with a continuation
  // counts as one value, "b=2; c=3".
  EXPECT_EQ(LinesOf(values), (std::vector<std::string>{"kept", "a=1", "b=2; c=3", "d=4"}));
  list.CollectValues("Cookie", nullptr);  // no destination: nothing happens
}

TEST(HeaderListTest, SetValueByNameReplacesInPlaceAppendsOrRemoves) {
  struct Case {
    // Printed when the case fails, since all cases share one expectation.
    const char* what;
    std::vector<std::string> before;
    const char* name;
    const char* value;
    std::vector<std::string> after;
  };
  const std::vector<std::string> twice = {"A: 1", "Dup: first", "B: 2", "dup: second"};
  const Case cases[] = {
      {"replaces the first match in place, in the caller's spelling",
       twice,
       "DUP",
       "new",
       {"A: 1", "DUP: new", "B: 2", "dup: second"}},
      {"appends a missing name", {"A: 1"}, "C", "3", {"A: 1", "C: 3"}},
      {"removes only the first match", twice, "dup", "", {"A: 1", "B: 2", "dup: second"}},
      {"an empty value on a missing name changes nothing", {"A: 1"}, "C", "", {"A: 1"}},
      {"drops the old continuation lines",
       {"A: old", " cont1", "\tcont2", "B: 2"},
       "a",
       "new",
       {"a: new", "B: 2"}},
      {"removes continuation lines with the line", {"A: old", " cont1", "B: 2"}, "A", "", {"B: 2"}},
      {"a name ending in a space is another name", {"Host : x"}, "Host", "y", {"Host : x", "Host: y"}},
  };
  for (const auto& c : cases) {
    // A fresh list for each case keeps one case's changes out of the next.
    TIdHeaderList list = ListOf(c.before);
    list.SetValueByName(c.name, c.value);
    EXPECT_EQ(LinesOf(list), c.after) << c.what;
  }
}

TEST(HeaderListTest, SetValueWithoutFoldingWritesOneLineHoweverLong) {
  TIdHeaderList list;
  list.FoldOnSet = false;
  list.FoldWidth = 1024;
  const std::string value = SixLetterWords(24);
  list.SetValueByName("X-Test", value);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], "X-Test: " + value);
  // An empty value removes the header with folding off too, and the name still matches in another
  // case.
  list.SetValueByName("x-test", "");
  EXPECT_EQ(list.Count(), 0);
}

TEST(HeaderListTest, FoldsLongLinesAtTheWidth) {
  TIdHeaderList list = ListOf({"Before: 1", "X-Test: stale", " stale continuation", "After: 2"});
  const std::string value = SixLetterWords(24);
  list.SetValueByName("X-Test", value);

  // Four lines lose the stale header and its continuation and gain three pieces, which makes five.
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list[0], "Before: 1");
  EXPECT_EQ(list[4], "After: 2");
  const std::vector<std::size_t> lengths = {list[1].size(), list[2].size(), list[3].size()};
  // The first piece is the 8 characters of "X-Test: " plus ten words with nine spaces, 8 + 69 =
  // 77. The second is eleven words, each with a space before it, 77 again; one more word would
  // make either 84. The last three words give 21.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{77, 77, 21}));
  EXPECT_EQ(list[1].rfind("X-Test: ", 0), 0u);
  // The space between two words moves to the start of the next piece, where it marks the
  // continuation. A second blank would mean that the fold had added one.
  for (int i = 2; i <= 3; ++i) {
    EXPECT_EQ(list[i][0], ' ') << list[i];
    EXPECT_NE(list[i][1], ' ') << list[i];
  }
  // Reading the folded header gives back the value as written.
  EXPECT_EQ(list.ValueByName("x-test"), value);
}

TEST(HeaderListTest, SplitFoldedShapes) {
  struct Case {
    const char* what;
    int width;
    std::string line;
    std::vector<std::string> pieces;
  };
  // The quoted string is far longer than the width of 20 used for it, and its inner spaces must
  // not be taken as places to break.
  const std::string quoted = "X-Q: a=\"" + std::string(50, 'q') + " still quoted\", b=1";
  // A break after a comma adds a blank of its own to mark the continuation. That is why the piece
  // with b=1 starts with two spaces: the added one and the one already in the line. In the first
  // case "X-List: " up to "echo," is 39 characters, and "foxtrot," would bring it to 47, past 40.
  const Case cases[] = {
      {"commas without spaces break after the comma",
       40,
       "X-List: alpha,bravo,charlie,delta,echo,foxtrot,golf,hotel,india",
       {"X-List: alpha,bravo,charlie,delta,echo,", " foxtrot,golf,hotel,india"}},
      {"a quoted string stays whole and breaks after its closing quote",
       20,
       quoted,
       {"X-Q: a=\"" + std::string(50, 'q') + " still quoted\",", "  b=1"}},
      {"a short line is one piece", 78, "Host: example.com", {"Host: example.com"}},
      {"an existing fold stays as it is", 78, "X-F: one\r\n two", {"X-F: one", " two"}},
  };
  for (const auto& c : cases) {
    TIdHeaderList list;
    list.FoldWidth = c.width;
    EXPECT_EQ(list.SplitFolded(c.line), c.pieces) << c.what;
  }
}

TEST(HeaderListTest, PutFoldedKeepsThePiecesInOrderAndMovesLaterLinesDown) {
  TIdHeaderList list = ListOf({"A: 1", "old", "Z: 9"});
  list.FoldWidth = 20;
  // Overwrites "old" at index 1. "X: aaaa bbbb cccc" has 17 characters and " dddd" would make 22,
  // over the width of 20, so a second piece goes in at index 2 and "Z: 9" moves to 3.
  list.PutFolded("X: aaaa bbbb cccc dddd eeee ffff", 1);
  EXPECT_EQ(LinesOf(list),
            (std::vector<std::string>{"A: 1", "X: aaaa bbbb cccc", " dddd eeee ffff", "Z: 9"}));
}

TEST(HeaderListTest, PutFoldedPutsWhatSplitFoldedGivesAroundTheWidth) {
  // Short lines take a path of their own; it must give the same lines as the full split.
  const std::string lines[] = {
      "X: " + std::string(14, 'a') + " bb",  // one shorter than the width
      "X: " + std::string(15, 'a') + " bb",  // the width
      "X: " + std::string(16, 'a') + " bb",  // one longer
      "X: a \"b c\" d   ",                   // blanks at the end, a quoted string
      "X: one\r\n two",                      // an existing fold
      "X: lone\nbreak",                      // a lone line feed is not a fold
  };
  for (const std::string& line : lines) {
    TIdHeaderList list = ListOf({"A: 1"});
    list.FoldWidth = 20;
    // Index 0 is the only line, so afterwards the list holds the pieces and nothing else.
    list.PutFolded(line, 0);
    std::vector<std::string> expected = list.SplitFolded(line);
    // If the split gives no pieces, the comparison expects one empty line in the list.
    if (expected.empty()) expected.emplace_back();
    EXPECT_EQ(LinesOf(list), expected) << line;
  }
}

TEST(HeaderListTest, DropContinuationLinesStopsAtTheFirstOtherLine) {
  TIdHeaderList list = ListOf({"A: 1", " c1", "\tc2", "", " c3", "B: 2"});
  // Removes " c1" and the tab line, then stops at the empty line. " c3" starts with a blank too
  // but stays, because it no longer follows directly.
  list.DropContinuationLines(0);
  EXPECT_EQ(LinesOf(list), (std::vector<std::string>{"A: 1", "", " c3", "B: 2"}));
  list.DropContinuationLines(3);  // the last line: nothing below it
  EXPECT_EQ(list.Count(), 4);
}

}  // namespace
}  // namespace httpserver
