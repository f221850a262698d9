/*
 * Checks the three rules of the port field: which keys pass, what remains of a changed text, and
 * what an empty field becomes on leaving.
 */
#include "app/PortField.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

TEST(PortFieldTest, KeyFilterPassesDigitsAndBackspaceOnly) {
  const struct {
    char key;
    char expected;
  } cases[] = {{'0', '0'},  {'9', '9'},   {'\b', '\b'}, {'a', '\0'}, {' ', '\0'},
               {'-', '\0'}, {'\r', '\0'}, {'/', '\0'},  {':', '\0'}};
  for (const auto& c : cases) {
    char key = c.key;
    FilterPortKey(key);
    EXPECT_EQ(key, c.expected) << "key code " << static_cast<int>(c.key);
  }
}

TEST(PortFieldTest, ChangeKeepsOnlyDigitsInOrder) {
  // The last text is split in two because "\xB91" would be read as one hex escape.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {{"8a0", "80"},
               {"8080", "8080"},
               {" 4 4-3 ", "443"},
               {"abc", ""},
               {"", ""},
               {"\xB9"
                "1",
                "1"}};
  for (const auto& c : cases) EXPECT_EQ(PortDigitsOnly(c.text), c.expected) << c.text;
}

TEST(PortFieldTest, LeavingABlankFieldRestoresEighty) {
  EXPECT_EQ(PortTextOnExit(""), "80");
  EXPECT_EQ(PortTextOnExit("   "), "80");
  EXPECT_EQ(PortTextOnExit("\t"), "80");
  EXPECT_EQ(PortTextOnExit("81"), "81");
}

}  // namespace
}  // namespace httpserver
