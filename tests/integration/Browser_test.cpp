// A real browser against the server: headless Chromium keeps the session cookie, sees the counter
// grow and posts the page's own form; it seeks in a video, which it fetches in ranges, and reloads a
// page, which the server then answers as not modified.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "support/DevToolsBrowser.h"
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

// Seeks the video to 6 s and plays it on to 8 s, while the frame loads a page with an image and
// reloads it; then reports what the video did and how its bytes came (the status of its fetches).
constexpr const char* kMediaDriverPage = R"(<!DOCTYPE html>
<html><head><link rel="icon" href="data:,"></head><body>
<video id="clip" src="/media/clip.webm" muted preload="auto"></video>
<iframe id="page" src="/cached/page.html"></iframe>
<script>
const clip = document.getElementById('clip');
const frame = document.getElementById('page');
let video = null;
let frameLoads = 0;
function finish() {
  if (video === null || frameLoads < 2) return;
  const statuses = performance.getEntriesByType('resource')
      .filter(entry => entry.name.endsWith('/media/clip.webm'))
      .map(entry => entry.responseStatus === undefined ? 'unknown' : entry.responseStatus);
  location.href = '/browser-result/' + video + '/statuses=' + (statuses.join(',') || 'none') + '/';
}
let seekedTo = -1;
clip.addEventListener('loadedmetadata', () => { clip.currentTime = 6; });
clip.addEventListener('seeked', () => {
  if (seekedTo >= 0) return;
  seekedTo = clip.currentTime;
  clip.play().catch(error => { video = 'play-failed=' + error.name; finish(); });
});
clip.addEventListener('timeupdate', () => {
  if (video === null && seekedTo >= 0 && clip.currentTime >= seekedTo + 2) {
    video = 'played=' + seekedTo.toFixed(1) + '-' + clip.currentTime.toFixed(1);
    clip.pause();
    finish();
  }
});
clip.addEventListener('error', () => {
  if (video === null) { video = 'media-error=' + clip.error.code; finish(); }
});
frame.addEventListener('load', () => {
  frameLoads += 1;
  if (frameLoads === 1) frame.contentWindow.location.reload(); else finish();
});
</script>
</body></html>
)";

constexpr const char* kCachedPage = R"(<!DOCTYPE html>
<html><head><title>cached</title></head><body><img src="dot.svg" alt="dot"></body></html>
)";

constexpr const char* kDot =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>
)";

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

/// The flags of a headless Chromium that talks to loopback only, with a profile under `home`.
std::vector<std::string> ChromiumCommand(const std::string& chromium, const TempHome& home,
                                         const std::string& url) {
  const std::filesystem::path profile = home.Path() / "browser-profile";
  return {chromium,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--autoplay-policy=no-user-gesture-required",
          "--user-data-dir=" + profile.string(),
          url};
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::regex& expression) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::regex_search(line, expression);
  }));
}

TEST(BrowserTest, ChromiumKeepsTheSessionAndPostsTheForm) {
  const std::string chromium = FindChromiumBinary();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it when it can)";

  TempHome home;
  const int port = FreeLoopbackPort();
  home.WriteConfig(std::to_string(port));
  home.Write("www/driver.html", kDriverPage);
  HeadlessServer server(home.Path(), {"--sessions"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  BrowserProcess browser(
      ChromiumCommand(chromium, home, "http://127.0.0.1:" + std::to_string(port) + "/driver.html"));

  const auto result = server.WaitForLine("^Command GET /browser-result/", 90s);
  ASSERT_TRUE(result.has_value()) << "the browser reported nothing";
  // The frame's three loads: each shows a higher count of the same session (other requests of the
  // browser, such as the page itself, count too), and the last shows the posted value.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      *result, match,
      std::regex("/browser-result/views=(\\d+),(\\d+),(\\d+)/same-session=(\\w+)/colour=(\\w+) at ")))
      << *result;
  EXPECT_LT(std::stoi(match[1]), std::stoi(match[2])) << *result;
  EXPECT_LT(std::stoi(match[2]), std::stoi(match[3])) << *result;
  EXPECT_EQ(match[4], "true") << *result;
  EXPECT_EQ(match[5], "true") << *result;
  EXPECT_TRUE(server.WaitForLine("^Command POST /sessions at "));
}

TEST(BrowserTest, ChromiumSeeksInAVideoThroughRangesAndRevalidatesAReloadedPage) {
  const std::string chromium = FindChromiumBinary();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it when it can)";

  TempHome home;
  const int port = FreeLoopbackPort();
  home.WriteConfig(std::to_string(port));
  home.Write("www/driver.html", kMediaDriverPage);
  home.Write("www/cached/page.html", kCachedPage);
  home.Write("www/cached/dot.svg", kDot);
  std::filesystem::create_directories(home.Path() / "www" / "media");
  std::filesystem::copy_file(std::filesystem::path(TEST_FIXTURES) / "clip.webm",
                             home.Path() / "www" / "media" / "clip.webm");
  HeadlessServer server(home.Path(), {});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  BrowserProcess browser(
      ChromiumCommand(chromium, home, "http://127.0.0.1:" + std::to_string(port) + "/driver.html"));

  const auto result = server.WaitForLine("^Command GET /browser-result/", 90s);
  ASSERT_TRUE(result.has_value()) << "the browser reported nothing";
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*result, match, std::regex("/browser-result/([^/]*)/statuses=([^/]*)/")))
      << *result;
  const std::string video = match[1];
  const std::string statuses = match[2];
  // The media element asks for ranges, and gets them.
  EXPECT_NE(statuses.find("206"), std::string::npos) << *result;
  if (video.rfind("media-error=4", 0) == 0) {
    std::cerr << "This Chromium cannot decode VP8 video; only its range fetch was checked.\n";
  } else {
    ASSERT_TRUE(std::regex_search(video, match, std::regex("^played=([0-9.]+)-([0-9.]+)$"))) << *result;
    EXPECT_NEAR(std::stod(match[1]), 6.0, 0.5) << *result;
    EXPECT_GE(std::stod(match[2]), std::stod(match[1]) + 2.0) << *result;
  }

  // The page was asked for twice and sent once: the reload was answered with 304. Its image, asked
  // for again or taken from the cache, was sent once as well.
  const std::vector<std::string> lines = server.Lines();
  EXPECT_EQ(CountLines(lines, std::regex("^Command GET /cached/page\\.html ")), 2u);
  EXPECT_EQ(CountLines(lines, std::regex("^Serving file .*/cached/page\\.html ")), 1u);
  EXPECT_EQ(CountLines(lines, std::regex("^Serving file .*/cached/dot\\.svg ")), 1u);
}

}  // namespace
}  // namespace httpserver::testing
