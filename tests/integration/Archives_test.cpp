// Folders downloaded as one zip or tar from the real executable with curl, checked by other
// programs' readers (Info-ZIP unzip, 7-Zip, Python's zipfile, bsdtar, GNU tar): the announced length,
// ranges and resumed downloads, validators, the members left out, and a file that changes while
// it is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/HeadlessServer.h"
#include "support/TempHome.h"

namespace httpserver::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kLongName = std::string(150, 'L') + ".txt";
const std::string kUtf8Folder = "\xC3\xBCn\xC3\xAF";           // "üni"
const std::string kUtf8File = "\xE6\x97\xA5\xE6\x9C\xAC.txt";  // "日本.txt"

std::string Pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7 + i / 251 + seed) % 53);
  return text;
}

bool Installed(const std::string& program) {
  std::string output;
  return RunProgram({"sh", "-c", "command -v " + program}, output) == 0;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

/// The names a zip holds, after Python's zipfile has checked every CRC.
constexpr const char* kPythonZipCheck =
    "import sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "bad = z.testzip()\n"
    "if bad is not None: sys.exit('bad member ' + bad)\n"
    "sys.stdout.buffer.write('\\n'.join(z.namelist()).encode() + b'\\n')\n";

class ArchivesHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"curl", "unzip", "7z", "bsdtar", "tar", "python3"}) {
      if (!Installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    }
    port_ = FreeLoopbackPort();
    const fs::path share = home_.Path() / "www" / "share";
    home_.Write("www/share/a.txt", Pattern(300000, 1));
    fs::create_directories(share / "empty");
    home_.Write("www/share/long/" + kLongName, "long name\n");
    home_.Write("www/share/sub/b.txt", Pattern(70000, 2));
    home_.Write("www/share/" + kUtf8Folder + "/" + kUtf8File, "utf-8\n");
    home_.Write("www/share/.hidden", "hidden\n");
    fs::create_directory_symlink(".", share / "loop");           // the folder itself
    fs::create_directory_symlink("..", share / "sub" / "up");    // back to the top
    fs::create_symlink("a.txt", share / "link.txt");             // a file by another name
    fs::create_symlink("../../IP_A.INI", share / "config.ini");  // a protected file
    fs::create_symlink("nowhere", share / "dangling");
  }
  std::unique_ptr<HeadlessServer> Start(const std::string& keys = "LISTING=1\n") {
    home_.WriteConfig(std::to_string(port_), "www", keys);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::vector<std::string>{});
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  /// curl's standard output, with a time limit and no proxy; `status` gets its exit status.
  std::string Curl(std::vector<std::string> arguments, int* status = nullptr, int seconds = 60) const {
    arguments.insert(arguments.begin(),
                     {"curl", "-sS", "--max-time", std::to_string(seconds), "--noproxy", "*"});
    std::string output;
    const int result = RunProgram(arguments, output);
    if (status != nullptr) {
      *status = result;
    } else {
      EXPECT_EQ(result, 0) << arguments.back();
    }
    return output;
  }
  /// Downloads to `file`; answers the header block.
  std::string Download(const std::string& path, const fs::path& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"-D", "-", "-o", file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(Url(path));
    return Curl(arguments);
  }
  static std::string HeaderValue(const std::string& headers, const std::string& name) {
    std::smatch match;
    const std::regex line("(?:^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    return std::regex_search(headers, match, line) ? match[1].str() : std::string();
  }
  fs::path Scratch(const std::string& name) const { return home_.Path() / name; }

  TempHome home_;
  int port_ = 0;
};

const std::vector<std::string> kExpectedNames = {
    "share/",
    "share/a.txt",
    "share/empty/",
    "share/link.txt",
    "share/long/",
    "share/long/" + kLongName,
    "share/sub/",
    "share/sub/b.txt",
    "share/" + kUtf8Folder + "/",
    "share/" + kUtf8Folder + "/" + kUtf8File,
};

/// Checks a downloaded zip with every reader; answers Python's list of its names.
std::vector<std::string> CheckZip(const fs::path& zip) {
  std::string output;
  EXPECT_EQ(RunProgram({"unzip", "-t", zip.string()}, output), 0) << output;
  EXPECT_EQ(output.find("warning"), std::string::npos) << output;
  EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
  EXPECT_EQ(RunProgram({"7z", "t", zip.string()}, output), 0) << output;
  EXPECT_NE(output.find("Everything is Ok"), std::string::npos) << output;
  EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  EXPECT_EQ(RunProgram({"python3", "-c", kPythonZipCheck, zip.string()}, output), 0) << output;
  return Lines(output);
}

/// Checks a downloaded tar with both readers; answers GNU tar's list of its names.
std::vector<std::string> CheckTar(const fs::path& tar) {
  std::string output;
  EXPECT_EQ(RunProgram({"bsdtar", "-tvf", tar.string()}, output), 0) << output;
  EXPECT_EQ(RunProgram({"tar", "-tvf", tar.string()}, output), 0) << output;
  EXPECT_EQ(RunProgram({"tar", "-tf", tar.string()}, output), 0) << output;
  return Lines(output);
}

TEST_F(ArchivesHome, ZipAndTarHoldWhatGetServesAndEveryReaderAcceptsThem) {
  auto server = Start();
  for (const std::string format : {"zip", "tar"}) {
    SCOPED_TRACE(format);
    const fs::path file = Scratch("share." + format);
    const std::string headers = Download("/share/?download=" + format, file);
    EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
    EXPECT_EQ(HeaderValue(headers, "Content-Length"), std::to_string(fs::file_size(file)));
    EXPECT_EQ(HeaderValue(headers, "Content-Type"),
              format == "zip" ? "application/zip" : "application/x-tar");
    EXPECT_EQ(HeaderValue(headers, "Content-Disposition"), "attachment; filename=\"share." + format + "\"");
    EXPECT_EQ(HeaderValue(headers, "Accept-Ranges"), "bytes");
    EXPECT_FALSE(HeaderValue(headers, "ETag").empty());
    EXPECT_FALSE(HeaderValue(headers, "Last-Modified").empty());
    EXPECT_EQ(format == "zip" ? CheckZip(file) : CheckTar(file), kExpectedNames);

    // The contents come out as they went in, through a folder named in UTF-8 too.
    const fs::path out = Scratch("out-" + format);
    fs::create_directories(out);
    std::string output;
    if (format == "zip") {
      EXPECT_EQ(RunProgram({"unzip", "-q", file.string(), "-d", out.string()}, output), 0);
    } else {
      EXPECT_EQ(RunProgram({"tar", "-xf", file.string(), "-C", out.string()}, output), 0);
    }
    EXPECT_EQ(ReadFile(out / "share" / "a.txt"), Pattern(300000, 1));
    EXPECT_EQ(ReadFile(out / "share" / "link.txt"), Pattern(300000, 1));
    EXPECT_EQ(ReadFile(out / "share" / "sub" / "b.txt"), Pattern(70000, 2));
    EXPECT_EQ(ReadFile(out / "share" / kUtf8Folder / kUtf8File), "utf-8\n");

    // HEAD tells what GET sends.
    const std::string head = Curl({"-I", Url("/share/?download=" + format)});
    EXPECT_EQ(HeaderValue(head, "Content-Length"), HeaderValue(headers, "Content-Length"));
    EXPECT_EQ(HeaderValue(head, "ETag"), HeaderValue(headers, "ETag"));
  }
  EXPECT_TRUE(
      server->WaitForLine("^Sent archive of .*share \\(zip, [0-9]+ bytes / [0-9]+ bytes sent\\) to 127"));
}

TEST_F(ArchivesHome, DownloadsCutAtSeveralOffsetsResumeToTheSameBytes) {
  auto server = Start();
  for (const std::string format : {"zip", "tar"}) {
    SCOPED_TRACE(format);
    const std::string path = "/share/?download=" + format;
    const fs::path whole = Scratch("whole." + format);
    const std::string headers = Download(path, whole);
    const std::string expected = ReadFile(whole);
    const std::int64_t size = static_cast<std::int64_t>(expected.size());
    // In a header, in the middle of a file's contents, at a member's edge, in the closing records.
    for (const std::int64_t cut : {std::int64_t{1}, std::int64_t{100}, std::int64_t{150000},
                                   std::int64_t{300100}, size - 300, size - 1}) {
      SCOPED_TRACE(cut);
      const fs::path part = Scratch("part." + format);
      std::ofstream(part, std::ios::binary) << expected.substr(0, static_cast<std::size_t>(cut));
      const std::string resumed = Curl({"-D", "-", "-C", "-", "-o", part.string(), Url(path)});
      EXPECT_NE(resumed.find("HTTP/1.1 206"), std::string::npos) << resumed;
      EXPECT_EQ(HeaderValue(resumed, "Content-Range"),
                "bytes " + std::to_string(cut) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
      EXPECT_TRUE(ReadFile(part) == expected);
    }
    // A copy of another version is sent whole; a range beyond the end is refused.
    const std::string other =
        Curl({"-D", "-", "-o", "/dev/null", "-r", "10-", "-H", "If-Range: \"other\"", Url(path)});
    EXPECT_NE(other.find("HTTP/1.1 200"), std::string::npos) << other;
    const std::string beyond =
        Curl({"-D", "-", "-o", "/dev/null", "-r", std::to_string(size) + "-", Url(path)});
    EXPECT_NE(beyond.find("HTTP/1.1 416"), std::string::npos) << beyond;
    EXPECT_EQ(HeaderValue(beyond, "Content-Range"), "bytes */" + std::to_string(size));
    const std::string same = Curl(
        {"-D", "-", "-o", "/dev/null", "-H", "If-None-Match: " + HeaderValue(headers, "ETag"), Url(path)});
    EXPECT_NE(same.find("HTTP/1.1 304"), std::string::npos) << same;
    // A POST is served as a GET, but its conditions are a POST's: a matching tag fails it, and a
    // range is not one to honour.
    const std::string posted = Curl({"-D", "-", "-o", "/dev/null", "-X", "POST", "-H",
                                     "If-None-Match: " + HeaderValue(headers, "ETag"), Url(path)});
    EXPECT_NE(posted.find("HTTP/1.1 412"), std::string::npos) << posted;
    const std::string postedRange =
        Curl({"-D", "-", "-o", "/dev/null", "-X", "POST", "-r", "10-", Url(path)});
    EXPECT_NE(postedRange.find("HTTP/1.1 200"), std::string::npos) << postedRange;
  }
}

TEST_F(ArchivesHome, ListingsOfferTheLinksAndTheKeyTurnsArchivesOff) {
  {
    auto server = Start();
    const std::string page = Curl({Url("/share/")});
    EXPECT_NE(page.find("<a href=\"?download=zip\">Download as .zip</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"?download=tar\">Download as .tar</a>"), std::string::npos) << page;
  }
  {
    // Listings off and the key unset: a folder keeps its names to itself, archives included.
    auto server = Start("");
    const std::string headers = Curl({"-D", "-", "-o", "/dev/null", Url("/share/?download=zip")});
    EXPECT_EQ(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
  }
  {
    // Listings off with archives on: the archive answers, and a UTF-8 folder name is offered encoded.
    auto server = Start("ARCHIVES=1\n");
    const std::string headers =
        Curl({"-D", "-", "-o", "/dev/null", Url("/share/%C3%BCn%C3%AF/?download=tar")});
    EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
    EXPECT_EQ(HeaderValue(headers, "Content-Disposition"),
              "attachment; filename=\"__n__.tar\"; filename*=UTF-8''%C3%BCn%C3%AF.tar");
  }
  {
    auto server = Start("LISTING=1\nARCHIVES=0\n");
    const std::string page = Curl({Url("/share/?download=zip")});
    EXPECT_NE(page.find("Index of /share/"), std::string::npos) << page;
    EXPECT_EQ(page.find("Download as"), std::string::npos) << page;
  }
}

TEST_F(ArchivesHome, WhatTheVisitorMayNotReadIsLeftOutAndAFolderWithoutTheRightIsRefused) {
  auto server = Start("LISTING=1\n[ACCESS]\n/ = *:r\n/share/sub = *:-\n");
  const fs::path file = Scratch("rights.zip");
  const std::string headers = Download("/share/?download=zip", file);
  EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
  std::vector<std::string> expected = kExpectedNames;
  std::erase_if(expected, [](const std::string& name) { return name.starts_with("share/sub/"); });
  EXPECT_EQ(CheckZip(file), expected);
  const std::string refused = Curl({"-D", "-", "-o", "/dev/null", Url("/share/sub/?download=tar")});
  EXPECT_NE(refused.find("HTTP/1.1 403"), std::string::npos) << refused;
}

TEST_F(ArchivesHome, AFileChangedWhileItIsSentEndsTheConnectionShortOfTheLength) {
  home_.Write("www/moving/big.bin", Pattern(48 << 20, 3));
  home_.Write("www/moving/z.txt", "after\n");
  auto server = Start();
  for (const std::string format : {"zip", "tar"}) {
    SCOPED_TRACE(format);
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /moving/?download=" + format + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client does not read yet: the server waits in the middle of the big file.
    ASSERT_TRUE(server->WaitForLine("^Sending archive of .*moving \\(" + format));
    std::this_thread::sleep_for(200ms);
    std::ofstream(home_.Path() / "www/moving/big.bin", std::ios::binary | std::ios::in | std::ios::out)
        << "changed";
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ::utimensat(AT_FDCWD, (home_.Path() / "www/moving/big.bin").c_str(), later, 0);
    bool closed = false;
    const HttpResponse response = HttpResponse::Parse(client.ReadToClose(closed, 30s));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(response.Header("Content-Length").has_value());
    EXPECT_LT(response.Body.size(), std::stoull(*response.Header("Content-Length")));
    EXPECT_TRUE(server->WaitForLine("^Archive stopped: .*big.bin changed while it was sent"));
    // Set back to a size and time of its own, for the second format.
    home_.Write("www/moving/big.bin", Pattern(48 << 20, 4));
  }
}

/// More members than 16-bit counts hold, and a sparse file of 5 GiB: Zip64 sizes, offsets and
/// counts, and a pax size, as other readers see them. One format per test, each within its time.
class BigArchivesHome : public ArchivesHome {
 protected:
  void SetUp() override {
    ArchivesHome::SetUp();
    if (IsSkipped()) return;
    const fs::path big = home_.Path() / "www" / "big";
    fs::create_directories(big / "many");
    for (int i = 0; i < 66000; ++i) std::ofstream(big / "many" / std::to_string(i)) << "x";
    std::ofstream(big / "huge.bin").close();
    ASSERT_EQ(::truncate((big / "huge.bin").c_str(), 5LL << 30), 0);
  }
  void Check(const std::string& format) {
    auto server = Start();
    const fs::path file = Scratch("big." + format);
    // Kept sparse on the way to the disk.
    const std::string command = "curl -sS --noproxy '*' --max-time 200 -D " + Scratch("headers").string() +
                                " " + Url("/big/?download=" + format) + " | cp --sparse=always /dev/stdin " +
                                file.string();
    std::string output;
    ASSERT_EQ(RunProgram({"sh", "-c", command}, output), 0);
    const std::string headers = ReadFile(Scratch("headers"));
    EXPECT_EQ(HeaderValue(headers, "Content-Length"), std::to_string(fs::file_size(file)));
    const std::vector<std::string> names = format == "zip" ? CheckZip(file) : CheckTar(file);
    EXPECT_EQ(names.size(), 66000u + 3u);
    EXPECT_EQ(names.at(1), "big/huge.bin");
  }
};

TEST_F(BigArchivesHome, ZipOfManyEntriesAndAFiveGiBFileUsesZip64) {
  Check("zip");
}

TEST_F(BigArchivesHome, TarOfManyEntriesAndAFiveGiBFileUsesPax) {
  Check("tar");
}

}  // namespace
}  // namespace httpserver::testing
