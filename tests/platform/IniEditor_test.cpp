/*
 * Checks editing of INI text in memory and the replacing of a file on disk. The editor tests
 * compare the whole resulting text, so a lost comment, blank line or line ending shows up, and the
 * edited text is also read back through TIniFile. The file tests each work in a folder of their
 * own, looking at contents, mode bits and the number of entries left behind.
 */
#include "platform/IniEditor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IniFile.h"

namespace httpserver {
namespace {

struct SetValueCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

class TIniEditorSetValue : public testing::TestWithParam<SetValueCase> {};

TEST_P(TIniEditorSetValue, ChangesOnlyTheValue) {
  const SetValueCase& c = GetParam();
  TIniEditor editor(c.before);
  editor.SetValue(c.section, c.key, c.value);
  EXPECT_EQ(editor.Text(), c.after);
  // The reader must get the same value back, which is why " spaced " has to be written in quotes:
  // the reader trims bare blanks.
  EXPECT_EQ(TIniFile::FromText(editor.Text()).ReadString(c.section, c.key), c.value);
}

// Names match without regard to case, yet the spelling in the file stays. With repeated sections,
// [A] and [a] are one name and only the first k changes, from 1 to 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, TIniEditorSetValue,
    testing::Values(
        SetValueCase{"CrlfCommentsAndUnknownKeysKept",
                     "; top\r\n[SERVER]\r\n  WebRoot = www ; old\r\nX-Unknown=1\r\n\r\n[CERT]\r\nA=b\r\n",
                     "server", "webroot", "/srv/share",
                     "; top\r\n[SERVER]\r\n  WebRoot = /srv/share\r\nX-Unknown=1\r\n\r\n[CERT]\r\nA=b\r\n"},
        SetValueCase{"AddedAtTheEndOfItsSectionBeforeBlankLines", "[SERVER]\nPORT=80\n\n[CERT]\nA=b\n",
                     "SERVER", "UPLOADS", "1", "[SERVER]\nPORT=80\nUPLOADS=1\n\n[CERT]\nA=b\n"},
        SetValueCase{"SectionAddedWithTheFilesLineEnding", "[SERVER]\r\nPORT=80\r\n", "USERS", "alice",
                     "$y$j9T$x", "[SERVER]\r\nPORT=80\r\n\r\n[USERS]\r\nalice=$y$j9T$x\r\n"},
        SetValueCase{"LastLineWithoutEnding", "[SERVER]\nPORT=80", "SERVER", "LISTING", "1",
                     "[SERVER]\nPORT=80\nLISTING=1\n"},
        SetValueCase{"FirstOfRepeatedKeysAndSections", "[A]\nk=1\n[B]\nk=2\n[a]\nk=3\n", "A", "K", "9",
                     "[A]\nk=9\n[B]\nk=2\n[a]\nk=3\n"},
        SetValueCase{"BlanksAndQuotesSurviveReading", "[S]\nk=v\n", "S", "k", " spaced ",
                     "[S]\nk=\" spaced \"\n"},
        SetValueCase{"EmptyFile", "", "SERVER", "PORT", "8080", "[SERVER]\nPORT=8080\n"}),
    [](const testing::TestParamInfo<SetValueCase>& info) { return info.param.name; });

TEST(TIniEditor, RemoveAndReplaceSectionKeepComments) {
  TIniEditor editor(
      "[USERS]\r\n; people\r\nalice=h1\r\nbob=h2\r\n[ACCESS]\r\n# rights\r\n/=*:r\r\n/in=bob:w\r\n");
  EXPECT_TRUE(editor.RemoveKey("users", "ALICE"));
  EXPECT_FALSE(editor.RemoveKey("users", "carol"));
  // Two entries with the same key must both be written, in the order given.
  editor.ReplaceSection("ACCESS", {{"/", "+:r"}, {"/", "bob:rwd"}});
  EXPECT_EQ(editor.Text(), "[USERS]\r\n; people\r\nbob=h2\r\n[ACCESS]\r\n# rights\r\n/=+:r\r\n/=bob:rwd\r\n");
  // An empty list drops the entries but leaves the header and its comment lines.
  editor.ReplaceSection("ACCESS", {});
  EXPECT_EQ(editor.Text(), "[USERS]\r\n; people\r\nbob=h2\r\n[ACCESS]\r\n# rights\r\n");
}

TEST(TIniEditor, RefusesWhatCannotBeALine) {
  TIniEditor editor("[S]\nk=v\n");
  EXPECT_THROW(editor.SetValue("S", "k", "a\nb"), EIniWriteError);
  EXPECT_THROW(editor.SetValue("S", "a=b", "v"), EIniWriteError);
  EXPECT_THROW(editor.SetValue("S]", "k", "v"), EIniWriteError);
  EXPECT_THROW(editor.ReplaceSection("S", {{"[x", "v"}}), EIniWriteError);
  // Refused calls must leave the text as it was, with no partial edit.
  EXPECT_EQ(editor.Text(), "[S]\nk=v\n");
}

class ReplaceFileAtomically_ : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("inieditor-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was killed may have left a folder with the same name.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    file_ = (folder_ / "IP_A.INI").string();
  }
  void TearDown() override {
    // One test takes write permission from the folder; without giving it back, an ordinary user
    // could not delete the entries inside.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(folder_);
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::size_t EntryCount() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()));
  }

  std::filesystem::path folder_;
  std::string file_;
};

TEST_F(ReplaceFileAtomically_, KeepsModeOrSetsTheGivenOneAndLeavesNoTemporary) {
  Write("old");
  ::chmod(file_.c_str(), 0640);
  ReplaceFileAtomically(file_, "new\r\n");
  EXPECT_EQ(Read(file_), "new\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // No mode was passed, so the 0640 of the replaced file must carry over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string secrets = (folder_ / "secrets.ini").string();
  ReplaceFileAtomically(secrets, "[USERS]\n", 0600);
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // IP_A.INI and secrets.ini make two; a leftover temporary would be a third.
  EXPECT_EQ(EntryCount(), 2u);
}

TEST_F(ReplaceFileAtomically_, FollowsALinkToItsFile) {
  Write("old");
  const std::string link = (folder_ / "link.ini").string();
  std::filesystem::create_symlink(file_, link);
  ReplaceFileAtomically(link, "new");
  // Renaming a new file onto the link's own path would turn the link into a regular file and leave
  // the target old.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Read(file_), "new");
}

TEST_F(ReplaceFileAtomically_, ReadOnlyFileOrFolderChangesNothing) {
  Write("[SERVER]\nPORT=80\n");
  ::chmod(file_.c_str(), 0444);
  // A rename needs write permission on the folder only, so the file's own read-only mode has to be
  // respected separately. This is expected for root as well, since the root check comes later.
  EXPECT_THROW(ReplaceFileAtomically(file_, "changed"), EIniWriteError);
  EXPECT_EQ(Read(file_), "[SERVER]\nPORT=80\n");
  EXPECT_EQ(EntryCount(), 1u);

  if (::geteuid() == 0) return;  // root writes into any folder
  ::chmod(file_.c_str(), 0644);
  ::chmod(folder_.c_str(), 0555);
  // Now the file is writable but its folder takes no new entries.
  EXPECT_THROW(ReplaceFileAtomically(file_, "changed"), EIniWriteError);
  EXPECT_EQ(Read(file_), "[SERVER]\nPORT=80\n");
}

TEST_F(ReplaceFileAtomically_, LoadReadsTheFileOrNothing) {
  // SetUp creates only the folder, so the file does not exist yet.
  EXPECT_EQ(TIniEditor::Load(file_).Text(), "");
  Write("[A]\r\nk=v");
  EXPECT_EQ(TIniEditor::Load(file_).Text(), "[A]\r\nk=v");
}

}  // namespace
}  // namespace httpserver
