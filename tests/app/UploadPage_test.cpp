/*
 * Checks the HTML of the upload page and the lookup of its script and stylesheet. The fixture
 * makes a real folder with awkward names, Page renders it for a set of rights, and regex helpers
 * take the result apart into forms, fields and rows, which the tests compare with the rights, with
 * the plain listing or with the original names. Field values are unescaped on the way, so a
 * comparison sees what a browser would send. The asset tests need no folder.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "app/FolderListing.h"
#include "app/UploadPageAssets.h"
#include "app/WebRoot.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

// A name that would end an attribute and open a script if it were written as it is.
const std::string kHostileName = "\"><script>alert(1)<\\script>";

/// One named field of a form: its name, its value as the browser reads it, and its whole tag.
struct Field {
  std::string Name;
  std::string Value;
  std::string Tag;
};

/// One <form> of the page: its opening tag, its fields in document order and its whole markup.
struct Form {
  std::string Tag;
  std::vector<Field> Fields;
  std::string Html;
};

// Tells three states apart: the value when there is one, "" for an attribute written without a
// value, such as multiple, and "<absent>" when it is not there. The leading whitespace keeps a
// name from matching the tail of a longer one, such as name in data-name.
std::string Attribute(const std::string& tag, const std::string& name) {
  const std::regex attribute("\\s" + name + "(=\"([^\"]*)\")?[\\s>]");
  std::smatch match;
  return std::regex_search(tag, match, attribute) ? std::string(match[2]) : std::string("<absent>");
}

/// The attribute text as the browser reads it.
std::string Unescaped(std::string text) {
  // The ampersand has to come last: "&amp;lt;" must end as the text "&lt;", but with the ampersand
  // first it would go on to become "<".
  for (const auto& [reference, c] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    // Searching on from at + 1 keeps a character just put in from becoming part of a new
    // reference: "&amp;amp;" gives "&amp;" and not "&".
    for (std::size_t at = text.find(reference); at != std::string::npos; at = text.find(reference, at + 1)) {
      text.replace(at, reference.size(), c);
    }
  }
  return text;
}

std::vector<Form> Forms(const std::string& page) {
  // [\s\S] also matches line breaks, which a dot does not, and the lazy *? stops at the first
  // closing tag, so neighbouring forms are not merged into one. The patterns are static, and the
  // iterators below keep pointing to them.
  static const std::regex form("(<form[^>]*>)([\\s\\S]*?)</form>");
  static const std::regex field("<(input|button|select|textarea)[^>]*>");
  std::vector<Form> forms;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), form); it != std::sregex_iterator(); ++it) {
    Form result{(*it)[1], {}, (*it)[0]};
    // Needs a name of its own, since the iterators and matches of the inner loop point into this
    // string.
    const std::string body = (*it)[2];
    for (auto f = std::sregex_iterator(body.begin(), body.end(), field); f != std::sregex_iterator(); ++f) {
      const std::string tag = (*f)[0];
      const std::string name = Attribute(tag, "name");
      // Controls without a name are left out, as a browser does not submit them; that is why plain
      // submit buttons do not show up in the field lists. A missing value stays "<absent>",
      // because unescaping does not change that text.
      if (name != "<absent>") result.Fields.push_back({name, Unescaped(Attribute(tag, "value")), tag});
    }
    forms.push_back(result);
  }
  return forms;
}

std::vector<std::string> FieldNames(const Form& form) {
  std::vector<std::string> names;
  for (const Field& field : form.Fields) names.push_back(field.Name);
  return names;
}

/// The listed rows as (href, text, size, modified), the same four cells the plain listing shows.
std::vector<std::vector<std::string>> Rows(const std::string& page, bool uploadPage) {
  // The two patterns differ only in the class attributes of the cells, so the groups mean the same
  // in both. No cell may contain "<", so a name written unescaped would make its row vanish from
  // the result.
  static const std::regex plain(
      R"re(<tr><td><a href="([^"]*)">([^<]*)</a></td><td>([^<]*)</td><td>([^<]*)</td>)re");
  static const std::regex upload(
      R"re(<tr><td class="name"><a href="([^"]*)">([^<]*)</a></td><td class="size">([^<]*)</td><td class="modified">([^<]*)</td>)re");
  std::vector<std::vector<std::string>> rows;
  const std::regex& row = uploadPage ? upload : plain;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it) {
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  }
  return rows;
}

/// A folder "www/inbox" whose names need care, with a hidden file and a protected one.
class UploadPageTest : public ::testing::Test {
 protected:
  UploadPageTest() {
    // Eight entries, of which a visitor normally sees six: ".hidden" is hidden and "IP_A.INI" is
    // protected. "sub/x" is there to create the folder sub. The hostile name has a backslash and
    // no slash, so it is one file name and not a path.
    for (const std::string& name :
         {std::string("b.txt"), std::string("a&b.txt"), std::string("it's.txt"), std::string("\xC3\xBC.txt"),
          kHostileName, std::string(".hidden"), std::string("sub/x"), std::string("IP_A.INI")}) {
      home_.Write("www/inbox/" + name, "abc");
    }
  }
  std::string Page(const TListingControls& controls, bool showHidden = false) const {
    // The folder on disk and the path in the URL are passed separately.
    return UploadFolderPage(Folder(), "/inbox/", protected_, showHidden, controls);
  }
  std::string Folder() const { return (home_.Path() / "www" / "inbox").string(); }

  // Must be declared before protected_, whose initializer already asks it for the path; members
  // are built in the order of declaration. The constructor body, which writes the files, runs
  // after both.
  testing::TempHome home_;
  TProtectedFiles protected_{{(home_.Path() / "www/inbox/IP_A.INI").string()}, std::chrono::milliseconds(0)};
};

TEST_F(UploadPageTest, ControlsFollowTheRights) {
  struct Case {
    const char* what;
    TListingControls controls;
    std::vector<std::string> uploadFields;  // empty: no upload form
    bool deleteForms;
  };
  // The controls are, in order, ShowEntries, CanAdd and CanDelete. Adding brings the two pickers,
  // the replace box needs adding and deleting together, and delete forms need deleting and visible
  // entries. So a drop box that replaces has the box but no delete form.
  const std::vector<Case> cases = {
      {"read only", {true, false, false, {}}, {}, false},
      {"delete only", {true, false, true, {}}, {}, true},
      {"add", {true, true, false, {}}, {"file", "file"}, false},
      {"add and delete", {true, true, true, {}}, {"replace", "file", "file"}, true},
      {"drop box", {false, true, false, {}}, {"file", "file"}, false},
      {"drop box that replaces", {false, true, true, {}}, {"replace", "file", "file"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = Page(c.controls);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
              std::string::npos);
    EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/.httpserver/upload.css\">"), std::string::npos);
    EXPECT_NE(page.find("<script src=\"/.httpserver/upload.js\" defer></script>"), std::string::npos);

    // Both stay empty unless their form is met, which is how a missing form is told from one with
    // fields.
    std::vector<std::string> uploadFields, mkdirFields;
    std::size_t deleteForms = 0;
    for (const Form& form : Forms(page)) {
      // Every form posts a multipart body to the folder itself.
      EXPECT_EQ(Attribute(form.Tag, "method"), "post") << form.Tag;
      EXPECT_EQ(Attribute(form.Tag, "enctype"), "multipart/form-data") << form.Tag;
      EXPECT_EQ(Attribute(form.Tag, "action"), "<absent>") << form.Tag;
      const std::vector<std::string> names = FieldNames(form);
      // The upload form is known by its id, the other two by their only field. A form of any other
      // kind ends in the last branch and fails there.
      if (Attribute(form.Tag, "id") == "upload-form") {
        uploadFields = names;
        EXPECT_NE(form.Html.find(">Upload</button>"), std::string::npos);
        EXPECT_NE(form.Html.find("class=\"drop-zone\""), std::string::npos);
        // The replace box, then the pickers: files first, then a folder, both taking several.
        for (const Field& field : form.Fields) {
          const bool isFile = field.Name == "file";
          // Picks the expectation by field name: pickers have type file and no value, while the
          // replace box is a checkbox that sends 1.
          EXPECT_EQ(Attribute(field.Tag, "type"), isFile ? "file" : "checkbox") << field.Tag;
          EXPECT_EQ(field.Value, isFile ? "<absent>" : "1") << field.Tag;
          // An attribute without a value reads as "", so this asks whether it is present at all.
          EXPECT_EQ(Attribute(field.Tag, "multiple") == "", isFile) << field.Tag;
          // Compares addresses to find the last field of the form, the folder picker. This works
          // only because the loop takes the fields by reference; a copy would never have the
          // address of the stored one.
          EXPECT_EQ(Attribute(field.Tag, "webkitdirectory") == "", &field == &form.Fields.back())
              << field.Tag;
        }
      } else if (names == std::vector<std::string>{"mkdir"}) {
        mkdirFields = names;
        EXPECT_NE(form.Html.find(">New folder</button>"), std::string::npos);
      } else {
        EXPECT_EQ(names, std::vector<std::string>{"delete"});
        EXPECT_NE(form.Html.find(">Delete</button>"), std::string::npos);
        ++deleteForms;
      }
    }
    EXPECT_EQ(uploadFields, c.uploadFields);
    EXPECT_EQ(!mkdirFields.empty(), c.controls.CanAdd);
    // The hidden and the protected file get no form, and neither does the row leading to the
    // parent folder.
    EXPECT_EQ(deleteForms, c.deleteForms ? 6u : 0u);  // sub, a&b.txt, b.txt, it's.txt, ü.txt, the hostile one
    EXPECT_EQ(page.find("Replace existing files") != std::string::npos,
              c.controls.CanAdd && c.controls.CanDelete);
    // The table itself is missing from a drop box, not just its rows.
    EXPECT_EQ(page.find("<table") != std::string::npos, c.controls.ShowEntries);
    // A drop box does not give away what the folder holds.
    EXPECT_EQ(page.find("b.txt") != std::string::npos, c.controls.ShowEntries);
    EXPECT_EQ(page.find("can be dropped here") != std::string::npos,
              !c.controls.ShowEntries && c.controls.CanAdd);

    // The policy allows no inline script or style: none may be on the page.
    EXPECT_FALSE(std::regex_search(page, std::regex(R"(<script(?![^>]*\ssrc=)|<style|\sstyle=|\son[a-z]+=)")))
        << page;
  }
}

TEST_F(UploadPageTest, ArchiveLinksComeWithTheEntriesOnly) {
  struct Case {
    bool showEntries;
    bool archiveLinks;
    bool shown;
  };
  // The last case asks for the links in a drop box and must not get them: without the entries, the
  // setting has no effect.
  for (const Case& c : std::vector<Case>{{true, true, true}, {true, false, false}, {false, true, false}}) {
    TListingControls controls{c.showEntries, true, false, {}, c.archiveLinks};
    const std::string page = Page(controls);
    EXPECT_EQ(page.find(ArchiveLinksParagraph()) != std::string::npos, c.shown) << page;
  }
}

TEST_F(UploadPageTest, EntriesOrderEscapingAndRulesMatchThePlainListing) {
  for (const bool showHidden : {false, true}) {
    SCOPED_TRACE(showHidden);
    // The plain listing serves as the reference, so a change to order, escaping or filtering in
    // just one of the two pages fails here. The right to delete must not change the four compared
    // cells.
    const std::string plain = FolderListingPage(Folder(), "/inbox/", protected_, showHidden);
    for (const bool canDelete : {false, true}) {
      const std::string page = Page({true, true, canDelete, {}}, showHidden);
      EXPECT_EQ(Rows(page, true), Rows(plain, false));
      // Without this, two empty results would count as equal, for example after a change in markup
      // that neither pattern matches.
      EXPECT_FALSE(Rows(page, true).empty());
    }
  }
}

TEST_F(UploadPageTest, HostileNamesAreEscapedInTextAndAttributes) {
  const std::string page = Page({true, true, true, {}});
  // The only script element is the page's own.
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  // The page's own element carries attributes, so a bare tag could only come from the hostile
  // name.
  EXPECT_EQ(page.find("<script>"), std::string::npos);

  struct Case {
    std::string name, text, href;
  };
  // Text and link escape differently: the apostrophe stays in the text but becomes %27 in the
  // link, and the two UTF-8 bytes of the last name stay in the text but become %C3%BC in the link.
  const std::vector<Case> cases = {
      {kHostileName, "&quot;&gt;&lt;script&gt;alert(1)&lt;\\script&gt;",
       "%22%3E%3Cscript%3Ealert%281%29%3C%5Cscript%3E"},
      {"a&b.txt", "a&amp;b.txt", "a%26b.txt"},
      {"it's.txt", "it's.txt", "it%27s.txt"},
      {"\xC3\xBC.txt", "\xC3\xBC.txt", "%C3%BC.txt"},
  };
  const auto rows = Rows(page, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> rowStart = {c.href, c.text};
    // Looks for the link and text together in one row, wherever that row stands; size and time are
    // left out.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
      return std::vector<std::string>(row.begin(), row.begin() + 2) == rowStart;
    }));
  }
  // Each delete form names its entry exactly once it is read back from the attribute.
  std::set<std::string> deleted, labels;
  for (const Form& form : Forms(page)) {
    // Skips the forms for uploading and for a new folder.
    if (FieldNames(form) != std::vector<std::string>{"delete"}) continue;
    deleted.insert(form.Fields.front().Value);
    std::smatch button;
    ASSERT_TRUE(std::regex_search(form.Html, button, std::regex("<button[^>]*>")));
    // The label repeats the name in a second attribute, which needs the same escaping as the value
    // sent.
    labels.insert(Unescaped(Attribute(button[0], "aria-label")));
  }
  const std::set<std::string> names = {"sub", "a&b.txt", "b.txt", "it's.txt", "\xC3\xBC.txt", kHostileName};
  EXPECT_EQ(deleted, names);
  std::set<std::string> expectedLabels;
  for (const std::string& name : names) expectedLabels.insert("Delete " + name);
  EXPECT_EQ(labels, expectedLabels);
}

TEST_F(UploadPageTest, ShowEntryChoosesTheEntriesAndTheirDeleteForms) {
  std::map<std::string, bool> asked;
  // Notes every question it is asked, then admits folders and one file, so the test sees both what
  // was asked and what came of the answer.
  TListingControls controls{true, true, true, [&](const std::string& name, bool folder) {
                              asked[name] = folder;
                              return folder || name == "b.txt";
                            }};
  const std::string page = Page(controls);
  std::vector<std::string> texts;
  for (const auto& row : Rows(page, true)) texts.push_back(row[1]);
  // The parent row is shown although the callback is never asked about it. The folder has a slash
  // in its text, but the callback and the delete form get plain "sub".
  EXPECT_EQ(texts, (std::vector<std::string>{"../", "sub/", "b.txt"}));
  std::set<std::string> deleted;
  for (const Form& form : Forms(page)) {
    if (FieldNames(form) == std::vector<std::string>{"delete"}) deleted.insert(form.Fields.front().Value);
  }
  EXPECT_EQ(deleted, (std::set<std::string>{"sub", "b.txt"}));
  // Asked about visible entries only, each with whether it is a folder.
  EXPECT_EQ(asked, (std::map<std::string, bool>{{"sub", true},
                                                {"a&b.txt", false},
                                                {"b.txt", false},
                                                {"it's.txt", false},
                                                {"\xC3\xBC.txt", false},
                                                {kHostileName, false}}));
}

// The lookup compares whole paths: it does not fold case, resolve dot segments or merge slashes,
// and a longer path that merely starts with an asset's path is a miss.
TEST(UploadPageAssetsTest, TheAssetsAreFoundByTheirExactPaths) {
  struct Case {
    const char* path;
    const char* contentType;  // nullptr: not an asset
  };
  const std::vector<Case> cases = {
      {"/.httpserver/upload.js", "text/javascript; charset=utf-8"},
      {"/.httpserver/upload.css", "text/css; charset=utf-8"},
      {"/.httpserver/", nullptr},
      {"/.httpserver", nullptr},
      {"/.httpserver/../x", nullptr},
      {"/.httpserver/./upload.js", nullptr},
      {"/.httpserver/upload.js/x", nullptr},
      {"/.httpserver/upload.jsx", nullptr},
      {"/.httpserver/UPLOAD.JS", nullptr},
      {"/.httpserver//upload.js", nullptr},
      {"/upload.js", nullptr},
      {"/x/.httpserver/upload.js", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Marker text that shows whether a miss left the outputs alone, which callers may count on.
    std::string_view body = "untouched", contentType = "untouched";
    const bool found = FindUploadPageAsset(c.path, body, contentType);
    EXPECT_EQ(found, c.contentType != nullptr);
    if (c.contentType == nullptr) {
      EXPECT_EQ(body, "untouched");
      continue;
    }
    EXPECT_EQ(contentType, c.contentType);
    // Catches an asset that was found but is empty or cut short.
    EXPECT_GT(body.size(), 1000u);
  }
}

TEST(UploadPageAssetsTest, TheScriptBuildsNoMarkupFromText) {
  std::string_view script, type;
  // Stops here if the script is missing, since a search in an empty text would find nothing
  // forbidden and pass.
  ASSERT_TRUE(FindUploadPageAsset("/.httpserver/upload.js", script, type));
  // A plain text search, so one of these words fails the test even inside a comment of the script.
  // The last entry catches a timer given code as a quoted string; a timer given a function is
  // allowed.
  for (const char* forbidden : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                                "new Function", "setTimeout('"}) {
    EXPECT_EQ(script.find(forbidden), std::string_view::npos) << forbidden;
  }
}

}  // namespace
}  // namespace httpserver
