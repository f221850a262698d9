/*
 * Builds a real folder with awkward names, renders it with FolderListingPage and checks the HTML
 * that comes back. Most tests cut the page into rows with one regular expression and compare
 * those; the others search the raw text, so that a name is noticed wherever it turns up. The
 * fixture makes the files, links and times once per test, and its protected-file list refers to
 * paths inside the same temporary home.
 */
#include "app/FolderListing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>

#include "app/WebRoot.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

/// One listed entry as the page shows it.
struct Row {
  // The strings are kept as they stand in the markup, still escaped or percent-encoded, so
  // expected values must be written in that form too.
  std::string Href;
  std::string Text;
  std::string Size;
  std::string Modified;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.Href << ", " << row.Text << ", " << row.Size << ", " << row.Modified << "}";
}

std::vector<Row> Rows(const std::string& page) {
  // A row counts only if its markup matches exactly: four fields in this order and no further
  // attributes. A changed table layout therefore shows up as missing rows, not as an error here.
  // The expression is static so that it is compiled once.
  static const std::regex row(
      R"re(<tr><td><a href="([^"]*)">([^<]*)</a></td><td>([^<]*)</td><td>([^<]*)</td></tr>)re");
  std::vector<Row> rows;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it) {
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  }
  return rows;
}

/// 2026-12-16 18:05:30 GMT.
std::time_t KnownTime() {
  std::tm parts{};
  // tm_year counts from 1900 and tm_mon from 0, so 2026 is stored as 126 and December as 11.
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 11;
  parts.tm_mday = 16;
  parts.tm_hour = 18;
  parts.tm_min = 5;
  parts.tm_sec = 30;
  // timegm reads the parts as UTC; mktime would use the local zone and make the expected text
  // depend on the machine.
  return ::timegm(&parts);
}

void SetModified(const std::filesystem::path& path) {
  // The first entry is the access time and the second the modification time; both are set to whole
  // seconds.
  const timespec times[2] = {{KnownTime(), 0}, {KnownTime(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/// A folder "www/shared" with files and folders whose names need care, plus the configuration file
/// of the home folder copied in as one that is never served.
class FolderListingTest : public ::testing::Test {
 protected:
  FolderListingTest() {
    // Names with a slash also create their folder. The set covers HTML characters, quotes, a
    // space, a non-ASCII letter and upper against lower case, which the order, escaping and hiding
    // tests share.
    for (const char* name : {"b.txt", "Z.txt", "<script>.txt", "a&b.txt", "it's \"q\".txt", "\xC3\xBC.txt",
                             ".hidden", ".git/config", "A dir/x", "sub/x", "IP_A.INI"}) {
      home_.Write("www/shared/" + std::string(name), "abc");
    }
    home_.Write("IP_A.INI", "[SERVER]\n");
    // A link with a harmless name leads to a protected file, so comparing names alone would not
    // keep it out of the listing.
    std::filesystem::create_symlink(home_.Path() / "IP_A.INI", Folder() / "config-link");
    std::filesystem::create_symlink(Folder() / "missing", Folder() / "dangling");
    // This comes after all the writes: creating an entry in a folder updates that folder's own
    // time, so setting "A dir" earlier could be undone.
    for (const char* name : {"b.txt", "A dir"}) SetModified(Folder() / name);
  }
  std::filesystem::path Folder() const { return home_.Path() / "www" / "shared"; }
  std::string Page(std::string_view documentPath = "/shared/") const {
    return FolderListingPage(Folder().string(), documentPath, protected_);
  }

  // Must stay declared before protected_, whose initializer calls home_.Path(); members are built
  // in declaration order.
  testing::TempHome home_;
  // Looked up on every use: the files are made after this member.
  TProtectedFiles protected_{
      {(home_.Path() / "IP_A.INI").string(), (home_.Path() / "www/shared/IP_A.INI").string()},
      std::chrono::milliseconds(0)};
};

TEST_F(FolderListingTest, FoldersFirstThenFilesByteOrderWithSizesAndGmtTimes) {
  const std::vector<Row> rows = Rows(Page());
  std::vector<std::string> texts;
  for (const Row& row : rows) texts.push_back(row.Text);
  // Names are compared by byte: "<" is 3C, "Z" 5A, "a" 61, "b" 62, "i" 69 and the first byte of
  // the last name C3. Upper case thus precedes lower case, and the unescaped name decides: "&lt;"
  // would otherwise sort before "<"-free names for a different reason.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"../", "A dir/", "sub/", "&lt;script&gt;.txt", "Z.txt", "a&amp;b.txt",
                                      "b.txt", "it's &quot;q&quot;.txt", "\xC3\xBC.txt"}));
  ASSERT_EQ(rows.size(), texts.size());
  // A folder has an empty size cell, while b.txt shows the 3 bytes of "abc". The 30 seconds of the
  // known time are cut off, not rounded up to 18:06.
  EXPECT_EQ(rows[1], (Row{"A%20dir/", "A dir/", "", "2026-12-16 18:05"}));
  EXPECT_EQ(rows[6], (Row{"b.txt", "b.txt", "3", "2026-12-16 18:05"}));
}

TEST_F(FolderListingTest, NamesAreEscapedInTextAndPercentEncodedInLinks) {
  struct Case {
    const char* text;
    const char* href;
  };
  // The same name is encoded differently in each place: "&" becomes "&amp;" in the text but "%26"
  // in the link. The slash that marks a folder stays unencoded.
  const std::vector<Case> cases = {
      {"&lt;script&gt;.txt", "%3Cscript%3E.txt"},
      {"a&amp;b.txt", "a%26b.txt"},
      {"it's &quot;q&quot;.txt", "it%27s%20%22q%22.txt"},
      {"\xC3\xBC.txt", "%C3%BC.txt"},
      {"A dir/", "A%20dir/"},
  };
  const std::string page = Page();
  const std::vector<Row> rows = Rows(page);
  for (const Case& c : cases) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.Text == c.text; });
    // Stops the test before the iterator is dereferenced if the row is absent.
    ASSERT_NE(row, rows.end()) << c.text;
    EXPECT_EQ(row->Href, c.href) << c.text;
  }
  // Searches the whole page, so an unescaped name outside the rows would be caught as well.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
}

TEST_F(FolderListingTest, DotNamesProtectedFilesAndDanglingLinksAreLeftOut) {
  const std::string page = Page();
  // "missing" is the target of the dangling link; neither end of the link may appear.
  for (const char* name : {".hidden", ".git", "IP_A.INI", "config-link", "dangling", "missing"}) {
    EXPECT_EQ(page.find(name), std::string::npos) << name;
  }
}

TEST_F(FolderListingTest, DotNamesAreListedWhenHiddenNamesAreServed) {
  const std::vector<Row> rows = Rows(FolderListingPage(Folder().string(), "/shared/", protected_, true));
  std::vector<std::string> texts;
  for (const Row& row : rows) texts.push_back(row.Text);
  // The dot, 2E, sorts before both "A" and "<", so each dot name leads its own group while folders
  // still come first.
  EXPECT_EQ(texts, (std::vector<std::string>{"../", ".git/", "A dir/", "sub/", ".hidden",
                                             "&lt;script&gt;.txt", "Z.txt", "a&amp;b.txt", "b.txt",
                                             "it's &quot;q&quot;.txt", "\xC3\xBC.txt"}));
  // The protected file stays out all the same.
  for (const Row& row : rows) EXPECT_NE(row.Text, "IP_A.INI");
}

TEST_F(FolderListingTest, TitleHeadingAndParentLinkFollowTheDocumentPath) {
  struct Case {
    const char* documentPath;
    const char* title;
    bool parent;
  };
  const std::vector<Case> cases = {
      {"/", "Index of /", false},
      {"/shared/", "Index of /shared/", true},
      {"/a<b>&c/", "Index of /a&lt;b&gt;&amp;c/", true},
  };
  // The path is escaped in the title and the heading alike, and only the root has no parent row.
  for (const Case& c : cases) {
    const std::string page = Page(c.documentPath);
    EXPECT_NE(page.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos) << page;
    const std::vector<Row> rows = Rows(page);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().Href == "../", c.parent) << c.documentPath;
  }
}

TEST_F(FolderListingTest, ArchiveLinksAreOneParagraphUnderTheHeadingAndNothingElseChanges) {
  const std::string plain = Page();
  const std::string linked = FolderListingPage(Folder().string(), "/shared/", protected_, false, true);
  std::string expected = plain;
  // The offset 6 is the length of "</h1>" plus its newline, so the paragraph lands at the start of
  // the next line. Comparing whole pages proves that nothing else moved.
  expected.insert(expected.find("</h1>\n") + 6, ArchiveLinksParagraph());
  EXPECT_EQ(linked, expected);
  EXPECT_EQ(ArchiveLinksParagraph(),
            "<p class=\"archives\"><a href=\"?download=zip\">Download as .zip</a> "
            "<a href=\"?download=tar\">Download as .tar</a></p>\n");
}

TEST_F(FolderListingTest, AFolderThatCannotBeReadGivesAnEmptyListing) {
  // The folder was never created. The page is still produced, with the parent row as its only
  // entry, so the reader can go back.
  const std::vector<Row> rows =
      Rows(FolderListingPage((home_.Path() / "vanished").string(), "/vanished/", protected_));
  EXPECT_EQ(rows, (std::vector<Row>{{"../", "../", "", ""}}));
}

}  // namespace
}  // namespace httpserver
