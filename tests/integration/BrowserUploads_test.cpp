// Uploads as a person makes them: headless Chromium picks files and a folder in the folder page's own
// inputs, the page's script sends them and refreshes the listing, and the page's Delete button removes
// one after its question is answered. The same page without its script posts the plain forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/DevToolsBrowser.h"
#include "support/HeadlessServer.h"
#include "support/TempHome.h"

namespace httpserver::testing {
namespace {

namespace fs = std::filesystem;

/// FNV-1a over the bytes with their length: tells files apart without printing megabytes on failure.
std::string Digest(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return std::to_string(bytes.size()) + ":" + std::to_string(hash);
}

std::string Pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xFF);
  return text;
}

/// Every name below `folder`, relative, with the digest of each file ("/" for a folder).
std::map<std::string, std::string> TreeDigests(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    tree[name] = entry.is_directory() ? "/" : Digest(ReadWholeFile(entry.path()));
  }
  return tree;
}

/// Lines of tab-separated fields, as the page reports them.
std::vector<std::vector<std::string>> Records(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    records.push_back(fields);
  }
  return records;
}

// The rows of the entries table as "name<TAB>size" lines.
constexpr const char* kListedEntries = R"(
  Array.from(document.querySelectorAll('#entries tr'))
      .filter((row) => row.querySelector('td.name'))
      .map((row) => row.querySelector('td.name').textContent + '\t' + row.querySelector('td.size').textContent)
      .join('\n'))";

/// Waits (in the page, up to 20 s) until `count` upload rows have an outcome and the entries table lists
/// every name of `names` (a JS array); then reports each row as "task<TAB>name<TAB>classes<TAB>progress
/// <TAB>status" and each entry as "entry<TAB>name<TAB>size".
std::string SettledUploads(int count, const std::string& names) {
  return R"(new Promise((resolve) => {
  const deadline = Date.now() + 20000;
  const expected = )" +
         names + R"(;
  const look = () => {
    const tasks = Array.from(document.querySelectorAll('#upload-queue .task'));
    const entries = )" +
         kListedEntries + R"(;
    const settled = tasks.length >= )" +
         std::to_string(count) + R"( && tasks.every((task) =>
        ['done', 'failed', 'cancelled'].some((state) => task.classList.contains(state)));
    const listed = expected.every((name) => entries.split('\n').some((row) => row.startsWith(name + '\t')));
    if (!(settled && listed) && Date.now() < deadline) {
      setTimeout(look, 50);
      return;
    }
    resolve(tasks.map((task) => ['task', task.querySelector('.task-name').textContent, task.className,
                                 task.querySelector('progress').value,
                                 task.querySelector('.task-status').textContent].join('\t'))
                .concat(entries ? entries.split('\n').map((row) => 'entry\t' + row) : [])
                .join('\n'));
  };
  look();
}))";
}

/// Clicks the Delete button in the row of `name`; answers "clicked" (after any question it asks).
std::string ClickDelete(const std::string& name) {
  return R"((() => {
  const field = Array.from(document.querySelectorAll('form.delete input[name="delete"]'))
      .find((input) => input.value === )" +
         JsonQuote(name) + R"();
  if (!field) return 'no Delete button for ' + )" +
         JsonQuote(name) + R"(;
  field.form.querySelector('button[type="submit"]').click();
  return 'clicked';
})())";
}

class BrowserUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindChromiumBinary();
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed (scripts/setup installs it when it can)";
    port_ = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_), "www", "[ACCESS]\n/ = *:rwd\n");
    fs::create_directories(Inbox());
    server_ =
        std::make_unique<HeadlessServer>(home_.Path(), std::vector<std::string>{"--upload", "--listing"});
    ASSERT_TRUE(server_->WaitUntilListening()) << server_->Stderr();
    browser_ = std::make_unique<DevToolsBrowser>(chromium_, home_.Path() / "browser-profile");
    ASSERT_TRUE(browser_->Ready()) << "chromium did not attach a page\n" << browser_->Transcript();
  }

  fs::path Inbox() const { return home_.Path() / "www" / "inbox"; }
  fs::path Source(const std::string& name) const { return home_.Path() / "source" / name; }
  /// Writes a file to pick, outside the web root.
  void MakeSource(const std::string& name, const std::string& bytes) { home_.Write("source/" + name, bytes); }
  std::string InboxUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/inbox/"; }

  /// Runs `expression`, which makes the page navigate, and waits for the next page's load event.
  std::string EvaluateAndLoad(const std::string& expression) {
    const std::size_t from = browser_->Mark();
    const std::string result = browser_->Evaluate(expression);
    if (!browser_->Event("Page.loadEventFired", from)) return result + " (and no page loaded)";
    return result;
  }

  std::string chromium_;
  TempHome home_;
  int port_ = 0;
  std::unique_ptr<HeadlessServer> server_;
  std::unique_ptr<DevToolsBrowser> browser_;
};

TEST_F(BrowserUploads, ThePageSendsPickedFilesAndAFolderWholeAndDeletesOnlyWhatIsConfirmed) {
  // A large file that takes many reads, text with what looks like a part boundary, a name to escape,
  // and a folder with a subfolder and an empty file.
  const std::map<std::string, std::string> picked = {
      {"big.bin", Pattern(3 * 1024 * 1024 + 17, 1)},
      {"notes.txt", "first line\r\n--\r\n------WebKitFormBoundary\r\n\r\nlast line"},
      {"Grüße & <Co>.txt", Pattern(1000, 2)},
      {"album/cover.png", Pattern(70000, 3)},
      {"album/sub/empty.txt", ""},
  };
  for (const auto& [name, bytes] : picked) MakeSource(name, bytes);

  ASSERT_TRUE(browser_->Call("Page.enable"));
  ASSERT_TRUE(browser_->Navigate(InboxUrl())) << browser_->Transcript();
  ASSERT_EQ(browser_->SetInputFiles("#upload-files",
                                    {Source("big.bin"), Source("notes.txt"), Source("Grüße & <Co>.txt")}),
            "ok");
  ASSERT_EQ(browser_->SetInputFiles("#upload-folder", {Source("album")}), "ok");

  // Each file went up in its own request, its row ended done with a full bar, and the refreshed table
  // lists the new entries with their sizes.
  const std::string report =
      browser_->Evaluate(SettledUploads(5, R"(['big.bin', 'notes.txt', 'Grüße & <Co>.txt', 'album/'])"), 30s);
  std::map<std::string, std::string> tasks;
  std::map<std::string, std::string> entries;
  for (const auto& fields : Records(report)) {
    if (fields.size() == 5 && fields[0] == "task")
      tasks[fields[1]] = fields[2] + " | " + fields[3] + " | " + fields[4];
    if (fields.size() == 3 && fields[0] == "entry") entries[fields[1]] = fields[2];
  }
  std::map<std::string, std::string> expectedTasks;
  for (const auto& [name, bytes] : picked) expectedTasks[name] = "task done | 1 | Done";
  EXPECT_EQ(tasks, expectedTasks) << report;
  const std::map<std::string, std::string> expectedEntries = {
      {"../", ""},
      {"album/", ""},
      {"big.bin", std::to_string(picked.at("big.bin").size())},
      {"notes.txt", std::to_string(picked.at("notes.txt").size())},
      {"Grüße & <Co>.txt", "1000"},
  };
  EXPECT_EQ(entries, expectedEntries) << report;

  // On disk: the folder's relative paths are kept, every file has exactly its bytes, nothing else.
  std::map<std::string, std::string> expectedTree = {{"album", "/"}, {"album/sub", "/"}};
  for (const auto& [name, bytes] : picked) expectedTree[name] = Digest(bytes);
  EXPECT_EQ(TreeDigests(Inbox()), expectedTree);
  const auto posts = [this] {
    const std::vector<std::string> lines = server_->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("Command POST /inbox/ "); });
  };
  EXPECT_EQ(posts(), 5) << "one request per file";

  // Refusing the question keeps the file and the page.
  const std::size_t beforeRefusal = browser_->Mark();
  ASSERT_EQ(browser_->Evaluate("document.documentElement.dataset.before = 'refusal'"), "refusal");
  const int refused = browser_->SendEvaluate(ClickDelete("notes.txt"));
  const auto question = browser_->Event("Page.javascriptDialogOpening", beforeRefusal);
  ASSERT_TRUE(question.has_value()) << browser_->Transcript();
  EXPECT_EQ(JsonStringField(*question, "message"), "Delete \"notes.txt\"?");
  ASSERT_TRUE(browser_->Call("Page.handleJavaScriptDialog", R"({"accept":false})"));
  EXPECT_EQ(DevToolsBrowser::EvaluationText(browser_->Answer(refused)), "clicked");
  EXPECT_EQ(browser_->Evaluate("new Promise((resolve) => setTimeout(() => "
                               "resolve(document.documentElement.dataset.before), 300))"),
            "refusal");
  EXPECT_TRUE(fs::exists(Inbox() / "notes.txt"));
  EXPECT_EQ(posts(), 5);

  // Accepting it deletes the file, and the page comes back without it.
  const std::size_t beforeDelete = browser_->Mark();
  const int accepted = browser_->SendEvaluate(ClickDelete("Grüße & <Co>.txt"));
  const auto confirm = browser_->Event("Page.javascriptDialogOpening", beforeDelete);
  ASSERT_TRUE(confirm.has_value()) << browser_->Transcript();
  EXPECT_EQ(JsonStringField(*confirm, "message"), "Delete \"Grüße & <Co>.txt\"?");
  ASSERT_TRUE(browser_->Call("Page.handleJavaScriptDialog", R"({"accept":true})"));
  EXPECT_EQ(DevToolsBrowser::EvaluationText(browser_->Answer(accepted)), "clicked");
  ASSERT_TRUE(browser_->Event("Page.loadEventFired", beforeDelete)) << browser_->Transcript();
  EXPECT_FALSE(fs::exists(Inbox() / "Grüße & <Co>.txt"));
  expectedTree.erase("Grüße & <Co>.txt");
  EXPECT_EQ(TreeDigests(Inbox()), expectedTree);
  EXPECT_EQ(browser_->Evaluate(kListedEntries),
            "../\t\nalbum/\t\nbig.bin\t" + std::to_string(picked.at("big.bin").size()) + "\nnotes.txt\t" +
                std::to_string(picked.at("notes.txt").size()));
}

TEST_F(BrowserUploads, WithoutItsScriptThePagePostsThePlainForms) {
  home_.Write("www/inbox/notes.txt", "old notes");
  MakeSource("notes.txt", "new notes");
  MakeSource("extra.bin", Pattern(50000, 4));
  ASSERT_TRUE(browser_->Call("Page.enable"));
  ASSERT_TRUE(browser_->Call("Emulation.setScriptExecutionDisabled", R"({"value":true})"));
  ASSERT_TRUE(browser_->Navigate(InboxUrl())) << browser_->Transcript();
  EXPECT_EQ(browser_->Evaluate("getComputedStyle(document.getElementById('upload-submit')).display"),
            "inline-block");

  // Two files with "replace" ticked; the empty folder picker goes along as an empty part.
  ASSERT_EQ(browser_->SetInputFiles("#upload-files", {Source("notes.txt"), Source("extra.bin")}), "ok");
  EXPECT_EQ(
      EvaluateAndLoad("(() => { document.querySelector('input[name=\"replace\"]').checked = true;"
                      " document.getElementById('upload-submit').click(); return location.pathname; })()"),
      "/inbox/");
  EXPECT_EQ(TreeDigests(Inbox()), (std::map<std::string, std::string>{
                                      {"notes.txt", Digest("new notes")},
                                      {"extra.bin", Digest(Pattern(50000, 4))},
                                  }));

  EXPECT_EQ(EvaluateAndLoad("(() => { document.querySelector('input[name=\"mkdir\"]').value = 'made here';"
                            " document.querySelector('form.mkdir button').click(); return 'sent'; })()"),
            "sent");
  EXPECT_TRUE(fs::is_directory(Inbox() / "made here"));

  // Without the script nothing asks first.
  EXPECT_EQ(EvaluateAndLoad(ClickDelete("extra.bin")), "clicked");
  EXPECT_FALSE(fs::exists(Inbox() / "extra.bin"));
  EXPECT_EQ(browser_->Evaluate(kListedEntries), "../\t\nmade here/\t\nnotes.txt\t9");
}

}  // namespace
}  // namespace httpserver::testing
