// Content coding on the real executable with curl: gzip, br and zstd bodies decode to the file's
// bytes (from the cache and streamed in chunks), HEAD says what GET sends, precompressed files are
// sent as they are and kept out of listings, ranges stay plain, each coding has its own entity tag,
// COMPRESSION=0 turns it all off; and headless Chromium decodes them to the same bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/DevToolsBrowser.h"
#include "support/HeadlessServer.h"
#include "support/TempHome.h"

namespace httpserver::testing {
namespace {

/// Script-like text that compresses well but not trivially.
std::string Script(std::size_t size) {
  std::string text;
  unsigned seed = 11;
  while (text.size() < size) {
    seed = seed * 1103515245u + 12345u;
    text += "export function f" + std::to_string(seed % 7000) + "(a) { return a + " +
            std::to_string(seed >> 18) + "; }\n";
  }
  text.resize(size);
  return text;
}

/// The header lines of a response by lower-cased name (the last of each).
using THeaders = std::map<std::string, std::string>;

THeaders ReadHeaders(const std::string& text) {
  THeaders headers;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(':');
    if (line.starts_with("HTTP/")) {
      headers.clear();  // the last response's lines only
      headers["status"] = line.substr(9, 3);
    } else if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return headers;
}

class ContentCodingHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string version;
    if (RunProgram({"curl", "--version"}, version) != 0) GTEST_SKIP() << "curl is not installed";
    if (version.find("brotli") == std::string::npos || version.find("zstd") == std::string::npos)
      GTEST_SKIP() << "this curl decodes neither br nor zstd";
    port_ = FreeLoopbackPort();
    home_.Write("www/app.js", app_);
    home_.Write("www/big.js", big_);
    home_.Write("www/small.css", "body { color: red; }\n");
    home_.Write("www/photo.png", std::string(5000, '\x89'));
  }
  std::unique_ptr<HeadlessServer> Start(const std::string& keys = "") {
    // 1 MB of cache: bodies up to 128 KiB are kept, big.js streams.
    home_.WriteConfig(std::to_string(port_), "www", "COMPRESSCACHE=1048576\n" + keys);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::vector<std::string>{});
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  /// Runs curl; the body goes to a file whose bytes are returned, the headers into `headers`.
  std::string Fetch(const std::string& path, std::vector<std::string> options, THeaders* headers = nullptr) {
    const std::string bodyFile = (home_.Path() / "body").string();
    const std::string headerFile = (home_.Path() / "headers").string();
    std::vector<std::string> arguments = {"curl", "-sS", "--max-time", "20", "--noproxy",
                                          "*",    "-D",  headerFile,   "-o", bodyFile};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(Url(path));
    std::string output;
    EXPECT_EQ(RunProgram(arguments, output), 0) << path << ": " << output;
    if (headers != nullptr) *headers = ReadHeaders(ReadFileText(headerFile));
    const std::string body = ReadFileText(bodyFile);
    std::filesystem::remove(bodyFile);
    return body;
  }
  static std::string ReadFileText(const std::filesystem::path& path) { return ReadWholeFile(path.string()); }

  TempHome home_;
  int port_ = 0;
  const std::string app_ = Script(100 * 1024);
  const std::string big_ = Script(600 * 1024);
};

TEST_F(ContentCodingHome, CompressedBodiesDecodeToTheFileAndHeadTellsWhatGetSends) {
  auto server = Start();
  for (const std::string coding : {"gzip", "br", "zstd"}) {
    for (const std::string path : {"/app.js", "/big.js"}) {
      SCOPED_TRACE(coding + " " + path);
      const std::string& file = path == "/app.js" ? app_ : big_;
      THeaders get;
      // Twice: the first makes the cached body, the second is sent from it.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Fetch(path, {"--compressed", "-H", "Accept-Encoding: " + coding}, &get), file);
        EXPECT_EQ(get["content-encoding"], coding);
        EXPECT_EQ(get["vary"], "Accept-Encoding");
      }
      // The coded bytes are far fewer, and a body of unknown length comes in chunks.
      const std::string coded = Fetch(path, {"-H", "Accept-Encoding: " + coding});
      EXPECT_LT(coded.size(), file.size() / 3);
      if (path == "/big.js") {
        EXPECT_EQ(get["transfer-encoding"], "chunked");
        EXPECT_EQ(get.count("content-length"), 0u);
      } else {
        EXPECT_EQ(get["content-length"], std::to_string(coded.size()));
      }
      THeaders head;
      Fetch(path, {"-I", "-H", "Accept-Encoding: " + coding}, &head);
      get.erase("date");
      head.erase("date");
      EXPECT_EQ(head, get);
    }
  }
  // Too small, not compressible, or not asked for: as they are, with Vary where it could differ.
  THeaders headers;
  EXPECT_EQ(Fetch("/small.css", {"--compressed"}, &headers), "body { color: red; }\n");
  EXPECT_EQ(headers.count("content-encoding") + headers.count("vary"), 0u);
  EXPECT_EQ(Fetch("/photo.png", {"--compressed"}, &headers).size(), 5000u);
  EXPECT_EQ(headers.count("content-encoding") + headers.count("vary"), 0u);
  EXPECT_EQ(Fetch("/app.js", {"-H", "Accept-Encoding: gzip;q=0, identity"}, &headers), app_);
  EXPECT_EQ(headers.count("content-encoding"), 0u);
  EXPECT_EQ(headers["vary"], "Accept-Encoding");
  // An HTTP/1.0 client cannot take chunks: the big file goes plain.
  EXPECT_EQ(Fetch("/big.js", {"-0", "-H", "Accept-Encoding: gzip"}, &headers), big_);
  EXPECT_EQ(headers.count("content-encoding"), 0u);
}

TEST_F(ContentCodingHome, PrecompressedFilesAreSentAsTheyAreAndKeptOutOfListings) {
  home_.Write("www/lib.js", app_);
  home_.Write("www/old.js", Script(50000) + "// an earlier version\n");
  home_.Write("www/lonely.txt.gz", "not a coded twin");
  for (int i = 0; i < 40; ++i) home_.Write("www/entry-with-a-long-name-" + std::to_string(i) + ".txt", "x");
  std::string output;
  // gzip and zstd keep the original's time: the coded files are as new as it.
  ASSERT_EQ(RunProgram({"gzip", "-k", "-n", "-9", (home_.Path() / "www/lib.js").string()}, output), 0);
  // A twin of an earlier version: the original changed after it was made.
  ASSERT_EQ(RunProgram({"gzip", "-k", "-n", (home_.Path() / "www/old.js").string()}, output), 0);
  const auto old = home_.Path() / "www/old.js.gz";
  std::filesystem::last_write_time(old, std::filesystem::last_write_time(old) - std::chrono::hours(1));
  home_.Write("www/old.js", app_);
  const std::string precompressed = ReadFileText(home_.Path() / "www/lib.js.gz");
  auto server = Start("LISTING=1\n");

  THeaders headers;
  EXPECT_EQ(Fetch("/lib.js", {"-H", "Accept-Encoding: gzip"}, &headers), precompressed);
  EXPECT_EQ(headers["content-encoding"], "gzip");
  EXPECT_TRUE(headers["etag"].ends_with("-gzip\""));
  // Preferred over compressing in a coding the client weighs the same.
  EXPECT_EQ(Fetch("/lib.js", {"-H", "Accept-Encoding: br, gzip"}, &headers), precompressed);
  // Without a twin in the coding asked for, compressed here; an outdated twin is not used.
  EXPECT_EQ(Fetch("/lib.js", {"--compressed", "-H", "Accept-Encoding: br"}, &headers), app_);
  EXPECT_EQ(headers["content-encoding"], "br");
  EXPECT_EQ(Fetch("/old.js", {"--compressed", "-H", "Accept-Encoding: gzip"}, &headers), app_);
  EXPECT_EQ(headers["content-encoding"], "gzip");

  // The listing, compressed as it is large, names the originals and the file without a twin only.
  const std::string listing = Fetch("/", {"--compressed", "-H", "Accept-Encoding: gzip"}, &headers);
  EXPECT_EQ(headers["content-encoding"], "gzip");
  EXPECT_NE(listing.find("\"lib.js\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"lonely.txt.gz\""), std::string::npos);
  EXPECT_EQ(listing.find("lib.js.gz"), std::string::npos);
  EXPECT_EQ(listing.find("old.js.gz"), std::string::npos);
  EXPECT_EQ(listing, Fetch("/", {}));
}

TEST_F(ContentCodingHome, RangesStayPlainAndEachCodingHasItsOwnTag) {
  auto server = Start();
  THeaders headers;
  EXPECT_EQ(Fetch("/app.js", {"-r", "1000-1999", "-H", "Accept-Encoding: gzip, br"}, &headers),
            app_.substr(1000, 1000));
  EXPECT_EQ(headers["status"], "206");
  EXPECT_EQ(headers["content-range"], "bytes 1000-1999/" + std::to_string(app_.size()));
  EXPECT_EQ(headers.count("content-encoding"), 0u);
  EXPECT_EQ(headers["vary"], "Accept-Encoding");
  EXPECT_EQ(Fetch("/big.js", {"-r", "500000-", "-H", "Accept-Encoding: zstd"}), big_.substr(500000));

  Fetch("/app.js", {}, &headers);
  const std::string plainTag = headers["etag"];
  Fetch("/app.js", {"-H", "Accept-Encoding: br"}, &headers);
  const std::string brTag = headers["etag"];
  EXPECT_EQ(brTag, plainTag.substr(0, plainTag.size() - 1) + "-br\"");
  // A copy in the coding is current; the plain copy is not the coded one, nor is another coding.
  EXPECT_EQ(Fetch("/app.js", {"-H", "Accept-Encoding: br", "-H", "If-None-Match: " + brTag}, &headers), "");
  EXPECT_EQ(headers["status"], "304");
  EXPECT_EQ(headers["etag"], brTag);
  EXPECT_EQ(headers["vary"], "Accept-Encoding");
  Fetch("/app.js", {"-H", "Accept-Encoding: br", "-H", "If-None-Match: " + plainTag}, &headers);
  EXPECT_EQ(headers["status"], "200");
  Fetch("/app.js", {"-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + brTag}, &headers);
  EXPECT_EQ(headers["status"], "200");
  EXPECT_EQ(headers["content-encoding"], "gzip");
}

TEST_F(ContentCodingHome, CompressionOffSendsEverythingAsItIs) {
  auto server = Start("COMPRESSION=0\nLISTING=1\n");
  THeaders headers;
  EXPECT_EQ(Fetch("/app.js", {"-H", "Accept-Encoding: gzip, br, zstd"}, &headers), app_);
  EXPECT_EQ(headers.count("content-encoding") + headers.count("vary"), 0u);
  Fetch("/", {"-H", "Accept-Encoding: gzip"}, &headers);
  EXPECT_EQ(headers.count("content-encoding"), 0u);
}

/// Length and FNV-1a hash of text whose characters are single bytes, as the page computes them.
std::string Digest(const std::string& text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return std::to_string(text.size()) + ":" + std::to_string(hash);
}

TEST_F(ContentCodingHome, ChromiumDecodesToTheSameBytes) {
  const std::string chromium = FindChromiumBinary();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it when it can)";
  const std::string page = "<!DOCTYPE html><html><head><link rel=\"icon\" href=\"data:,\"></head><body>" +
                           std::string(20000, 'p') + "</body></html>";
  home_.Write("www/page.html", page);
  auto server = Start();
  DevToolsBrowser browser(chromium, home_.Path() / "browser-profile");
  ASSERT_TRUE(browser.Ready()) << browser.Transcript();
  ASSERT_TRUE(browser.Call("Page.enable"));
  ASSERT_TRUE(browser.Navigate(Url("/page.html"))) << browser.Transcript();
  // Each body's digest, and whether it came coded (fewer bytes on the wire than decoded).
  const std::string script = R"((async () => {
    const digest = (text) => {
      let hash = 2166136261;
      for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 16777619) >>> 0;
      return text.length + ':' + hash;
    };
    const results = [];
    for (const path of ['/page.html', '/app.js', '/big.js']) {
      const response = await fetch(path, {cache: 'no-store'});
      const text = await response.text();
      const timing = performance.getEntriesByName(location.origin + path).pop();
      results.push(digest(text) + (timing && timing.encodedBodySize < timing.decodedBodySize ? ' coded' : ' plain'));
    }
    return results.join(' ');
  })())";
  EXPECT_EQ(browser.Evaluate(script, std::chrono::seconds(30)),
            Digest(page) + " coded " + Digest(app_) + " coded " + Digest(big_) + " coded");
}

}  // namespace
}  // namespace httpserver::testing
