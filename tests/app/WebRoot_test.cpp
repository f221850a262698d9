/*
 * Checks how a configured web root and a requested document path become a file name, and which
 * file names may be served. The path tests work on text alone: a setting is joined to the home,
 * dots and separators are resolved, and the result is compared with the root. The last test builds
 * real files and symbolic links, because protected files must be recognised by identity as well as
 * by name.
 */
#include "app/WebRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace httpserver {
namespace {

TEST(WebRootTest, ExpandNormalisesSeparatorsAndDots) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/srv/www/", "/srv/www"},
      {"/srv/www//a\\b", "/srv/www/a/b"},
      {"/srv/www/./a/../b", "/srv/www/b"},
      {"/srv/www/../../../../etc", "/etc"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/..x/../c", "/a/b/c"},
      {"/a/.../b", "/a/.../b"},
      {"/a/b/../../../..", "/"},
  };
  // Going up from "/" stays at "/": "/srv/www/../../../../etc" uses two steps to reach it, and the
  // other two change nothing.
  for (const auto& c : cases) EXPECT_EQ(ExpandFileName(c.path), c.expected) << c.path;
  // With a null buffer and size 0, getcwd allocates the result itself, hence the free below.
  char* cwd = ::getcwd(nullptr, 0);
  EXPECT_EQ(ExpandFileName("x/y"), std::string(cwd) + "/x/y");
  std::free(cwd);
}

TEST(WebRootTest, SettingIsAbsoluteAsItStandsOrBelowTheHome) {
  EXPECT_EQ(WebRootFromSetting("/home/u/.config/httpserver/", "www"), "/home/u/.config/httpserver/www");
  EXPECT_EQ(WebRootFromSetting("/home/u/.config/httpserver/", "../../Public"),
            "/home/u/.config/httpserver/../../Public");
  EXPECT_EQ(WebRootFromSetting("/home/u/.config/httpserver/", "/srv/share"), "/srv/share");
  // An empty setting selects the home folder itself.
  EXPECT_EQ(WebRootFromSetting("/home/u/.config/httpserver/", ""), "/home/u/.config/httpserver/");
}

TEST(WebRootTest, ContainmentIsExactAndNeedsASeparatorAfterTheRoot) {
  const struct {
    const char* root;
    const char* documentPath;
    bool inside;
  } cases[] = {
      {"/srv/www", "/", true},
      {"/srv/www", "/index.html", true},
      {"/srv/www/", "/a/b.txt", true},
      {"/srv//www", "/a.txt", true},  // a doubled separator in the configured root is still the same folder
      {"/srv/www", "/../x.txt", false},
      {"/srv/www", "/../www2/a.txt", false},  // sibling whose name begins with the root's name
      {"/srv/www", "/..\\..\\etc\\passwd", false},
      {"/srv/www", "/a/../../www/b", true},
      {"/srv/WWW", "/a.txt", true},
      {"/srv/www", "/../WWW/a.txt", false},  // letter case counts
  };
  for (const auto& c : cases) {
    // For "/srv/www" and "/../www2/a.txt" the resolved name is /srv/www2/a.txt: it begins with the
    // root's text, but "2" follows where a separator is needed.
    const std::string fileName = MapDocumentPath(c.root, c.documentPath);
    EXPECT_EQ(IsInsideWebRoot(fileName, c.root), c.inside) << c.root << " + " << c.documentPath;
  }
}

TEST(WebRootTest, ProtectedFilesAreFoundByNameAndThroughLinks) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("webroot_test_" + std::to_string(::getpid()));
  fs::create_directories(home / "www");
  std::ofstream(home / "IP_A.INI") << "[SERVER]\n";
  std::ofstream(home / "www" / "page.html") << "<p>";
  // The link has a harmless name inside the root, so comparing names alone would miss its target.
  fs::create_symlink(home / "IP_A.INI", home / "www" / "config.txt");
  const TProtectedFiles protectedFiles({(home / "IP_A.INI").string(), (home / "secrets.ini").string()});

  EXPECT_TRUE(protectedFiles.Covers((home / "www" / ".." / "IP_A.INI").string()));
  EXPECT_TRUE(protectedFiles.Covers((home / "www" / "config.txt").string()));
  EXPECT_TRUE(protectedFiles.Covers((home / "secrets.ini").string()));  // by name, even when absent
  EXPECT_FALSE(protectedFiles.Covers((home / "www" / "page.html").string()));

  // A file made after the look-up, reached through a link: known once the identities are due again.
  const TProtectedFiles lookedUpOnEveryUse({(home / "secrets.ini").string()}, std::chrono::milliseconds(0));
  std::ofstream(home / "secrets.ini") << "[USERS]\n";
  fs::create_symlink(home / "secrets.ini", home / "www" / "users.txt");
  EXPECT_TRUE(lookedUpOnEveryUse.Covers((home / "www" / "users.txt").string()));
  // A link to a file counts as a file, while a folder does not.
  EXPECT_TRUE(FileExists((home / "www" / "config.txt").string()));
  EXPECT_FALSE(FileExists((home / "www").string()));
  EXPECT_TRUE(DirectoryExists((home / "www").string()));
  fs::remove_all(home);
}

}  // namespace
}  // namespace httpserver
