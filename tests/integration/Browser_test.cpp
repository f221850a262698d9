// A real browser against the session page: headless Chromium keeps the cookie, sees the counter grow
// and posts the page's own form.
#include <gtest/gtest.h>

#include "support/HeadlessServer.h"

namespace httpserver::testing {
namespace {

// Loads /sessions in a frame, reloads it, fills and submits its form, then reports what it saw by
// navigating to a path that the server logs.
constexpr const char* kDriverPage = R"(<!DOCTYPE html>
<html><head><link rel="icon" href="data:,"></head><body>
<iframe id="page" src="/sessions"></iframe>
<script>
const frame = document.getElementById('page');
const seen = [];
frame.addEventListener('load', () => {
  const doc = frame.contentDocument;
  const cells = Array.from(doc.querySelectorAll('td')).map(td => td.textContent);
  seen.push({id: cells[1], views: cells[3], colour: /colour=blue/.test(cells[5] || '')});
  if (seen.length === 1) {
    doc.location.reload();
  } else if (seen.length === 2) {
    doc.querySelector('input[name=ParamName]').value = 'colour';
    doc.querySelector('input[name=Param]').value = 'blue';
    doc.querySelector('form').submit();
  } else {
    location.href = '/browser-result/views=' + seen.map(s => s.views).join(',') +
        '/same-session=' + seen.every(s => s.id === seen[0].id) + '/colour=' + seen[2].colour;
  }
});
</script>
</body></html>
)";

std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

/// A browser process in a process group of its own, killed with all its helpers at the end.
class BrowserProcess {
 public:
  explicit BrowserProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~BrowserProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(BrowserTest, ChromiumKeepsTheSessionAndPostsTheForm) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it when it can)";

  TempHome home;
  const int port = FreeLoopbackPort();
  home.WriteConfig(std::to_string(port));
  home.Write("www/driver.html", kDriverPage);
  HeadlessServer server(home.Path(), {"--sessions"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  const std::filesystem::path profile = home.Path() / "browser-profile";
  BrowserProcess browser({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                          "--no-first-run", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--user-data-dir=" + profile.string(),
                          "http://127.0.0.1:" + std::to_string(port) + "/driver.html"});

  const auto result = server.WaitForLine("^Command GET /browser-result/", 90s);
  ASSERT_TRUE(result.has_value()) << "the browser reported nothing";
  // The frame's three loads: each shows a higher count of the same session (other requests of the
  // browser, such as the page itself, count too), and the last shows the posted value.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*result, match,
                                std::regex("/browser-result/views=(\\d+),(\\d+),(\\d+)/same-session=(\\w+)/colour=(\\w+) at ")))
      << *result;
  EXPECT_LT(std::stoi(match[1]), std::stoi(match[2])) << *result;
  EXPECT_LT(std::stoi(match[2]), std::stoi(match[3])) << *result;
  EXPECT_EQ(match[4], "true") << *result;
  EXPECT_EQ(match[5], "true") << *result;
  EXPECT_TRUE(server.WaitForLine("^Command POST /sessions at "));
}

}  // namespace
}  // namespace httpserver::testing
