#include "app/ActivityLog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httpserver {
namespace {

TEST(ActivityLogTest, NothingChangesWhileLogIsDisabled) {
  TActivityLog log;
  EXPECT_FALSE(log.LogEnabled());
  log.AppendLog("https on");
  log.ToggleSessionListEntry("ID1");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(log.SessionList().empty());
  EXPECT_EQ(log.EndLineNumber(), 0u);
}

TEST(ActivityLogTest, LinesKeepTheirOrderAndNumbers) {
  TActivityLog log;
  log.SetLogEnabled(true);
  log.AppendLog("first");
  log.AppendLog("second");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"first", "second"}));
  std::string line;
  ASSERT_TRUE(log.Line(1, line));
  EXPECT_EQ(line, "second");
  EXPECT_FALSE(log.Line(2, line));
}

TEST(ActivityLogTest, ToggleAddsAndRemovesOneEntry) {
  TActivityLog log;
  log.SetLogEnabled(true);
  log.ToggleSessionListEntry("A");
  log.ToggleSessionListEntry("B");
  EXPECT_EQ(log.SessionList(), (std::vector<std::string>{"A", "B"}));
  const auto generation = log.SessionListGeneration();
  log.ToggleSessionListEntry("A");
  EXPECT_EQ(log.SessionList(), (std::vector<std::string>{"B"}));
  EXPECT_GT(log.SessionListGeneration(), generation);
  log.ToggleSessionListEntry("A");
  log.ToggleSessionListEntry("A");
  EXPECT_EQ(log.SessionList(), (std::vector<std::string>{"B"}));
  log.SetLogEnabled(false);
  log.ClearSessionList();  // every activation empties the list, logging or not
  EXPECT_TRUE(log.SessionList().empty());
}

TEST(ActivityLogTest, KeepsOnlyTheNewestLines) {
  TActivityLog log(true, 3);
  log.SetLogEnabled(true);
  for (int i = 0; i < 5; ++i) log.AppendLog("line " + std::to_string(i));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"line 2", "line 3", "line 4"}));
  EXPECT_EQ(log.FirstLineNumber(), 2u);
  EXPECT_EQ(log.EndLineNumber(), 5u);
  std::string line;
  EXPECT_FALSE(log.Line(1, line));
  ASSERT_TRUE(log.Line(4, line));
  EXPECT_EQ(line, "line 4");
  EXPECT_EQ(TActivityLog::kDefaultMaxLines, 1000000u);
}

TEST(ActivityLogTest, HeadlessLogPassesEachLineOnAndKeepsNone) {
  TActivityLog log(false);
  std::vector<std::string> printed;
  log.OnLine = [&](std::string_view line) { printed.emplace_back(line); };
  log.SetLogEnabled(true);
  log.AppendLog("one");
  log.AppendLog("two");
  EXPECT_EQ(printed, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(log.EndLineNumber(), 2u);
}

TEST(ActivityLogTest, ConcurrentCallersHandOnWholeLines) {
  TActivityLog log(false);
  std::mutex printing;  // the receiver is called from every appending thread
  std::vector<std::string> printed;
  log.OnLine = [&](std::string_view line) {
    std::lock_guard guard(printing);
    printed.emplace_back(line);
  };
  log.SetLogEnabled(true);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      const std::string text(40, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        log.AppendLog(text);
        log.ToggleSessionListEntry(text);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(printed.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : printed) {
    ASSERT_EQ(line.size(), 40u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_TRUE(log.SessionList().empty());  // an even number of toggles per id
}

TEST(ActivityLogTest, ControlCharactersAreEscapedForOutput) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"GET /a\nForged line", "GET /a\\x0AForged line"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\r\t\x1b\x7f", "\\x0D\\x09\\x1B\\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.expected);
}

}  // namespace
}  // namespace httpserver
