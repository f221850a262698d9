#include "app/ArchiveMembers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/WebRoot.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

namespace fs = std::filesystem;

/// "www/top" with nested folders, links back up and across, a hidden file and a protected one.
class ArchiveMembersTest : public ::testing::Test {
 protected:
  ArchiveMembersTest() {
    for (const char* name :
         {"b.txt", "a/x.txt", "a/deep/y.txt", "secret/s.txt", "open/o.txt", ".hidden", "IP_A.INI"}) {
      home_.Write("www/top/" + std::string(name), "abc");
    }
    fs::create_directories(Top() / "empty");
    fs::create_directory_symlink("..", Top() / "a" / "deep" / "up");  // a loop
    fs::create_directory_symlink("a", Top() / "z-alias");             // a folder seen before
    fs::create_symlink("b.txt", Top() / "c-link.txt");                // a file twice is fine
    fs::create_symlink("missing", Top() / "dangling");
  }
  fs::path Top() const { return home_.Path() / "www" / "top"; }
  std::vector<std::string> Paths(const TArchiveWalkRules& rules) const {
    std::vector<std::string> paths;
    for (const TArchiveMember& member : CollectArchiveMembers(Top().string(), "/top", "top", rules))
      paths.push_back(member.Folder ? member.Path + "/" : member.Path);
    return paths;
  }

  testing::TempHome home_;
  TProtectedFiles protected_{{(home_.Path() / "www/top/IP_A.INI").string()}, std::chrono::milliseconds(0)};
};

TEST_F(ArchiveMembersTest, DepthFirstInNameOrderWithoutLoopsHiddenOrProtectedNames) {
  TArchiveWalkRules rules;
  rules.ProtectedFiles = &protected_;
  EXPECT_EQ(Paths(rules),
            (std::vector<std::string>{"top/", "top/a/", "top/a/deep/", "top/a/deep/y.txt", "top/a/x.txt",
                                      "top/b.txt", "top/c-link.txt", "top/empty/", "top/open/",
                                      "top/open/o.txt", "top/secret/", "top/secret/s.txt"}));
  const std::vector<TArchiveMember> members = CollectArchiveMembers(Top().string(), "/top", "top", rules);
  EXPECT_EQ(members[5].Size, 3);
  EXPECT_EQ(members[5].FileName, (Top() / "b.txt").string());
  EXPECT_EQ(members[6].Inode, members[5].Inode) << "the link is read through to its file";
}

TEST_F(ArchiveMembersTest, HiddenNamesWhenShownAndTheRightsOfEachEntry) {
  TArchiveWalkRules rules;
  rules.ProtectedFiles = &protected_;
  rules.ShowHidden = true;
  std::vector<std::string> asked;
  rules.MayRead = [&asked](const std::string& below) {
    asked.push_back(below);
    return below != "/top/secret" && below != "/top/a/x.txt";
  };
  EXPECT_EQ(Paths(rules), (std::vector<std::string>{"top/", "top/.hidden", "top/a/", "top/a/deep/",
                                                    "top/a/deep/y.txt", "top/b.txt", "top/c-link.txt",
                                                    "top/empty/", "top/open/", "top/open/o.txt"}));
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/top/a/deep/y.txt"), asked.end());
}

TEST_F(ArchiveMembersTest, TheWebRootIsNamedByTheTopNameAndAMissingFolderHasNoMembers) {
  const std::vector<TArchiveMember> root =
      CollectArchiveMembers((home_.Path() / "www").string(), "/", "files", TArchiveWalkRules{});
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0].Path, "files");
  EXPECT_EQ(root[1].Path, "files/top");
  EXPECT_TRUE(CollectArchiveMembers((home_.Path() / "none").string(), "/none", "none", {}).empty());
}

}  // namespace
}  // namespace httpserver
