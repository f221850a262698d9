#include "app/AccessTable.h"

#include <gtest/gtest.h>

#include "app/sharing/AccessRules.h"

namespace httpserver {
namespace {

TEST(AccessTable, LinesBecomeOneRowPerEntryAndBack) {
  const std::vector<std::pair<std::string, std::string>> lines = {{"/", "*:r"}, {"/inbox", "*:w, alice:rwd"}};
  const std::vector<TAccessRow> rows = AccessRowsOf(lines);
  const std::vector<TAccessRow> expected = {
      {"/", "*", "r"}, {"/inbox", "*", "w"}, {"/inbox", "alice", "rwd"}};
  EXPECT_EQ(rows, expected);
  // One line per row: a folder listed twice takes the entries of both lines.
  const auto written = AccessLinesOf(rows);
  const std::vector<std::pair<std::string, std::string>> one = {
      {"/", "*:r"}, {"/inbox", "*:w"}, {"/inbox", "alice:rwd"}};
  EXPECT_EQ(written, one);
  const TAccessRules before = TAccessRules::Parse(lines);
  const TAccessRules after = TAccessRules::Parse(written);
  for (const auto& user : {std::optional<std::string>(), std::optional<std::string>("alice")}) {
    for (const char* path : {"/", "/inbox", "/inbox/a"})
      EXPECT_EQ(before.RightsOf(user, path), after.RightsOf(user, path));
  }
}

TEST(AccessTable, RowsThatCannotBeRulesAreRefused) {
  const TAccessRow bad[] = {{"inbox", "*", "r"},   {"/a/../b", "*", "r"}, {"/a", "", "r"},
                            {"/a", "al ice", "r"}, {"/a", "bob", ""},     {"/a", "bob", "rx"}};
  for (const TAccessRow& row : bad) {
    EXPECT_THROW(AccessLinesOf({row}), EAccessRulesError)
        << row.Folder << " " << row.Who << " " << row.Rights;
  }
}

}  // namespace
}  // namespace httpserver
