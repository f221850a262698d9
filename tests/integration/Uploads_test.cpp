// Receiving files on the real executable: curl's PUT and form uploads, the rights per folder, name
// and path attacks, broken bodies that must leave nothing behind, two uploads of one name at once,
// a full file system, DELETE, requests from other origins, and the folder page with its controls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/HeadlessServer.h"
#include "support/TempHome.h"

namespace httpserver::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// `openssl passwd -6 -salt AliceSalt alicepw` and `openssl passwd -6 -salt BobSalt1 bobpw`.
constexpr const char* kAliceHash =
    "$6$AliceSalt$YG/5XeS35OkG5lveafDmI3/O/VH1JpIAgtzT5SJ46tqdzmMHJRUqO3ojN1rOvaYCsjNduQTFM/j8C3lM/H4/Z1";
constexpr const char* kBobHash =
    "$6$BobSalt1$5AhwffJHAoQ27fRxdmFHETV55YrUS9sJtCWflyWhUJlXvX4e.lc8Pb86InZlz1ILFlc8r/at4OS1XnS9Ayn/n0";

// Turns each three bytes into four characters and pads the rest. "bob:bobpw" has 9 bytes and gives
// 12 characters without padding; "alice:alicepw" has 13, so one byte is left over and the 20
// characters end in "==".
std::string Base64(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap to a huge number for texts shorter than
  // two bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended, which would set bits
    // belonging to their neighbours.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    // Takes six bits at a time from the top: "bob" splits into 24, 38, 61 and 34, which gives
    // "Ym9i".
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // Two bytes left over fill a third character and need one "="; a single byte fills only two
    // characters and needs two.
    out += i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Makes repeatable test bytes from position and seed: Pattern(2, 1) is 7, 138. The step of 131
// runs through a cycle of 256 bytes, and i / 4093 adds one more every 4093 bytes so that this
// cycle does not run unchanged through a large file. Seeds 3 and 4 already differ in their first
// byte, 21 against 28.
std::string Pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xFF);
  return text;
}

/// FNV-1a over the bytes with their length: tells files apart without printing megabytes on failure.
std::string Digest(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  // The product is meant to wrap at 64 bits, which unsigned arithmetic defines. Without the cast a
  // negative char would flip the upper bits as well.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return std::to_string(bytes.size()) + ":" + std::to_string(hash);
}

// A file that cannot be opened reads as an empty string, so comparing with contents that are not
// empty also proves that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Every name below `folder`, relative, sorted (links not followed).
std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  // Cuts off the folder and the slash after it: below "/h/www" the prefix is 7, and
  // "/h/www/inbox/a" becomes "inbox/a". The folder must be given without a trailing slash.
  const std::size_t prefix = folder.string().size() + 1;
  // The error-code forms do not throw when a folder is missing or an entry vanishes during the
  // walk; the walk just ends. A missing folder therefore looks the same as an empty one, and a
  // caller that expects an empty set needs other evidence that the folder was there.
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    names.insert(it->path().string().substr(prefix));
  }
  return names;
}

// Extra headers are pasted in directly before the blank line, so each must bring its own line end;
// one without it would run into that blank line and leave the header block open. The target is
// sent as written, with no encoding, which the path tests rely on.
std::string Put(const std::string& target, const std::string& body, const std::string& headers = "") {
  return "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// Ends in a line break so that the result can be passed as the headers argument of Put and
// PostForm.
std::string Credentials(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
}

/// A multipart body of file parts (name, bytes) after the given fields.
std::string FormBody(const std::string& boundary,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // Names, values and bytes go in raw. The boundary must not occur in them, and a hostile name
  // such as "../up.txt" reaches the server exactly as the test wrote it.
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  }
  for (const auto& [name, bytes] : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  }
  // The two extra dashes mark the end of the form. One of the tests below leaves this delimiter
  // out to get a broken body.
  return body + "--" + boundary + "--\r\n";
}

// The header always announces XyZ, so the body has to be built with that same boundary.
std::string PostForm(const std::string& target, const std::string& body, const std::string& headers = "") {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// Gives each test a web root with an index page and an empty inbox, and beside it a folder outside
// that root whose contents must survive. Unlike a fixture that starts its server in SetUp, this
// one leaves it to the test: files, links and access rules are put in place first, and then Start
// writes the configuration and launches the process. Requests go out either as raw bytes through
// Send, for malformed and hostile input, or through the curl program.
class UploadsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    outside_ = home_.Path() / "outside";
    fs::create_directories(outside_);
    home_.Write("outside/keep.txt", "outside");
    home_.Write("www/index.html", "<p>index</p>");
    fs::create_directories(Root() / "inbox");
  }
  // By default uploads are on and no access rules are set. The check is an EXPECT because a fatal
  // assertion can only be used in a function returning void.
  std::unique_ptr<HeadlessServer> Start(const std::string& keys = "",
                                        std::vector<std::string> arguments = {"--upload"}) {
    home_.WriteConfig(std::to_string(port_), "www", keys);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  fs::path Root() const { return home_.Path() / "www"; }
  HttpResponse Send(const std::string& request) { return Exchange(port_, request); }
  // Without curl's fail option an HTTP error still ends in exit code 0, so callers can look for a
  // 403 in the output. The proxy setting keeps a proxy from the environment out of loopback
  // requests. The URL should come last, as it labels a failure.
  std::string Curl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"curl", "-sS", "--max-time", "30", "--noproxy", "*"});
    std::string output;
    EXPECT_EQ(RunProgram(arguments, output), 0) << arguments.back();
    return output;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  TempHome home_;
  int port_ = 0;
  fs::path outside_;
};

TEST_F(UploadsHome, WithUploadsOffChangesAreRefusedAsBefore) {
  // The empty list replaces the default arguments, so --upload is not passed.
  auto server = Start("", {});
  const HttpResponse put = Send(Put("/inbox/a.txt", "data"));
  EXPECT_EQ(put.Status, 405);
  // A 405 has to name the methods that do work, and neither PUT nor DELETE may appear among them
  // here.
  EXPECT_EQ(put.Header("Allow").value_or(""), "GET, HEAD, POST");
  EXPECT_EQ(Send("DELETE /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").Status, 405);
  // A form post to a folder is answered as any POST was: with the folder's index.
  const HttpResponse post = Send(PostForm("/", FormBody("XyZ", {}, {{"a.txt", "data"}})));
  EXPECT_EQ(post.Status, 200);
  EXPECT_EQ(post.Body, "<p>index</p>");
  EXPECT_FALSE(fs::exists(Root() / "inbox/a.txt"));
  EXPECT_FALSE(fs::exists(Root() / "a.txt"));
}

TEST_F(UploadsHome, CurlPutsAndPostsFilesThatArriveWhole) {
  auto server = Start();
  // The odd 17 bytes keep the size from being a multiple of a usual buffer size, so a lost last
  // partial block would show.
  const std::string data = Pattern(3 * 1024 * 1024 + 17, 1);
  home_.Write("outside/put.bin", data);
  // -T sends a PUT, and -i puts the status line and headers into the output searched below. The
  // %20 becomes a space in the name on disk but stays encoded in Location.
  const std::string put = Curl({"-i", "-T", (outside_ / "put.bin").string(), Url("/inbox/put%20me.bin")});
  EXPECT_NE(put.find("HTTP/1.1 201"), std::string::npos) << put;
  EXPECT_NE(put.find("Location: /inbox/put%20me.bin"), std::string::npos) << put;
  EXPECT_EQ(Digest(ReadFile(Root() / "inbox/put me.bin")), Digest(data));
  struct stat info {};
  ASSERT_EQ(::stat((Root() / "inbox/put me.bin").c_str(), &info), 0);
  // 0111 covers the execute bits of owner, group and others.
  EXPECT_EQ(info.st_mode & 0111, 0u);  // never executable

  // Without [ACCESS] visitors may add but not replace; the conditions are honoured.
  EXPECT_NE(
      Curl({"-i", "-T", (outside_ / "put.bin").string(), Url("/inbox/put%20me.bin")}).find("HTTP/1.1 403"),
      std::string::npos);
  // If-Match demands an existing file with that tag. There is no new.txt, so the condition fails
  // and nothing is created.
  EXPECT_EQ(Send(Put("/inbox/new.txt", "x", "If-Match: \"1-2\"\r\n")).Status, 412);
  // A PUT does not create missing parent folders; it answers with a conflict.
  EXPECT_EQ(Send(Put("/missing/new.txt", "x")).Status, 409);
  EXPECT_FALSE(fs::exists(Root() / "inbox/new.txt"));

  // Three files in one form; a name already taken gets a free one.
  for (int i = 1; i <= 3; ++i) home_.Write("outside/f" + std::to_string(i) + ".txt", Pattern(100000 * i, i));
  // Each -F adds a part to one multipart POST. The 303 leads a browser back to the folder page,
  // whereas the request for JSON further down gets a description of the stored file.
  const std::string form = Curl({"-i", "-F", "file=@" + (outside_ / "f1.txt").string(), "-F",
                                 "file=@" + (outside_ / "f2.txt").string(), "-F",
                                 "file=@" + (outside_ / "f3.txt").string(), Url("/inbox/")});
  EXPECT_NE(form.find("HTTP/1.1 303"), std::string::npos) << form;
  EXPECT_NE(form.find("Location: /inbox/"), std::string::npos) << form;
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(Digest(ReadFile(Root() / "inbox" / name)), Digest(Pattern(100000 * i, i))) << name;
  }
  const std::string json = Curl(
      {"-H", "Accept: application/json", "-F", "file=@" + (outside_ / "f1.txt").string(), Url("/inbox/")});
  // f1.txt is taken by the form before, so this copy becomes "f1 (1).txt". The path is encoded for
  // use in a URL, while the name is given as it is on disk.
  EXPECT_EQ(json,
            "{\"files\":[{\"name\":\"f1 (1).txt\",\"path\":\"/inbox/f1%20(1).txt\",\"size\":100000}]}\n");
  EXPECT_EQ(ReadFile(Root() / "inbox/f1 (1).txt"), Pattern(100000, 1));
  EXPECT_TRUE(server->WaitForLine(
      "^Received /inbox/f1 \\(1\\)\\.txt \\(100000 bytes\\) from anonymous at 127\\.0\\.0\\.1:"));
  server->Command("connections");
  // One file came by PUT, three in the first form and one in the second. The refused PUTs do not
  // count.
  EXPECT_TRUE(server->WaitForLine("^Files received: 5$"));
}

TEST_F(UploadsHome, RightsPerFolderDecideEveryMethod) {
  home_.Write("secrets.ini", std::string("[USERS]\nalice=") + kAliceHash + "\nbob=" + kBobHash + "\n", 0600);
  home_.Write("www/private/secret.txt", "secret");
  // The cases below show how the rules work: "*" is anyone and "+" is any user who signed in; r
  // reads, w adds, d replaces and deletes. The rule of the nearer folder replaces that of the root
  // instead of adding to it, which is why the inbox is not readable to visitors although the root
  // is.
  auto server = Start("[ACCESS]\n/ = *:r\n/inbox = *:w, alice:rwd\n/private = alice:rwd, +:r\n",
                      {"--upload", "--listing"});
  const std::string alice = Credentials("alice", "alicepw");
  const std::string bob = Credentials("bob", "bobpw");
  const std::string wrong = Credentials("alice", "wrong");
  struct TCase {
    const char* who;
    std::string request;
    int status;
  };
  const auto get = [](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  };
  const auto del = [](const std::string& path, const std::string& headers) {
    return "DELETE " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  };
  // The order matters, because all cases run against one server: n.txt is added, replaced, read
  // and finally deleted. A visitor gets 401 where signing in could help and 403 where no user
  // holds the right, as at the root. A user who did sign in but lacks the right gets 403, and
  // wrong credentials are treated like none.
  const TCase cases[] = {
      {"anyone reads the root", get("/index.html", ""), 200},
      {"nobody may add at the root", Put("/x.txt", "x"), 403},
      {"anyone adds to the inbox", Put("/inbox/n.txt", "one"), 201},
      {"replacing needs d, which alice has", Put("/inbox/n.txt", "two"), 401},
      {"bob has no d there", Put("/inbox/n.txt", "two", bob), 403},
      {"alice replaces", Put("/inbox/n.txt", "two", alice), 204},
      {"the inbox is not readable to anyone", get("/inbox/n.txt", ""), 401},
      {"bob has only what anyone has there", get("/inbox/n.txt", bob), 403},
      {"alice reads", get("/inbox/n.txt", alice), 200},
      {"private needs a user", get("/private/secret.txt", ""), 401},
      {"wrong credentials are none", get("/private/secret.txt", wrong), 401},
      {"any user reads private", get("/private/secret.txt", bob), 200},
      {"bob may not delete there", del("/private/secret.txt", bob), 403},
      {"alice deletes in the inbox", del("/inbox/n.txt", alice), 204},
      {"nobody deletes at the root", del("/index.html", ""), 403},
      {"a drop box shows its upload page", get("/inbox/", ""), 200},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.request).Status, c.status) << c.who;
  // A status alone does not prove that the disk was left untouched, so the files are checked too.
  EXPECT_FALSE(fs::exists(Root() / "x.txt"));
  EXPECT_TRUE(fs::exists(Root() / "private/secret.txt"));
  EXPECT_TRUE(fs::exists(Root() / "index.html"));
  // The drop box's page has the upload form but shows no entries.
  home_.Write("www/inbox/hidden-from-visitors.txt", "x");
  const HttpResponse dropBox = Send(get("/inbox/", ""));
  EXPECT_NE(dropBox.Body.find("enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_EQ(dropBox.Body.find("hidden-from-visitors"), std::string::npos);
  // The counterpart for alice, who may read: the name does appear for her, so its absence above is
  // due to the rights and not to a missing entry.
  EXPECT_NE(Send(get("/inbox/", alice)).Body.find("hidden-from-visitors"), std::string::npos);
}

TEST_F(UploadsHome, NameAndPathAttacksWriteNothingOutside) {
  // One link leads to the folder outside, the other to the home folder that holds the
  // configuration. Both sit inside the web root, so a check of the path's text alone would let
  // them pass.
  fs::create_directory_symlink(outside_, Root() / "out");
  fs::create_directory_symlink(home_.Path(), Root() / "conf");
  fs::create_directories(Root() / "dir");
  auto server = Start("[ACCESS]\n/ = *:rwd\n");
  const std::set<std::string> before = Tree(Root());
  // Tree does not follow links, so the folder outside needs a snapshot of its own.
  const std::set<std::string> outsideBefore = Tree(outside_);
  struct TCase {
    std::string target;
    int status;
  };
  // Plain and encoded ways of climbing get the same 403, since %2e and %2f count as the characters
  // they stand for. Names starting with a dot are answered as if they did not exist. The long name
  // has 256 characters, one more than the 255 bytes that common Linux file systems accept.
  const TCase cases[] = {
      {"/../escape.txt", 403},
      {"/%2e%2e/escape.txt", 403},
      {"/inbox/..%2f..%2fescape.txt", 403},
      {"/nul%00.txt", 403},
      {"/ctl%01.txt", 400},
      {"/tab%09.txt", 400},
      {"/.env", 404},
      {"/inbox/.hidden", 404},
      {"/" + std::string(256, 'n'), 400},
      {"/out/escape.txt", 403},  // a link to a folder outside
      {"/conf/IP_A.INI", 403},   // the configuration, through a link
      {"/dir", 409},             // a folder has that name
      {"/a%2fb.txt", 409},       // an encoded slash separates: no folder "a"
      {"/", 405},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Send(Put(c.target, "payload")).Status, c.status) << c.target;
  }
  // The form's names: a relative path makes folders, but never climbs or hides.
  const HttpResponse form =
      Send(PostForm("/inbox/", FormBody("XyZ", {}, {{"../up.txt", "x"}}), "Accept: application/json\r\n"));
  // A bad name refuses the form with 400, both for climbing and, in the next request, for a
  // leading dot.
  EXPECT_EQ(form.Status, 400);
  EXPECT_EQ(Send(PostForm("/inbox/", FormBody("XyZ", {}, {{".htaccess", "x"}}))).Status, 400);
  EXPECT_EQ(Tree(Root()), before);
  EXPECT_EQ(Tree(outside_), outsideBefore);
  // The snapshots compare names only, so an overwritten configuration would go unnoticed there.
  // The text sent by the PUTs is searched for instead.
  EXPECT_EQ(ReadFile(home_.Path() / "IP_A.INI").find("payload"), std::string::npos);
}

TEST_F(UploadsHome, BrokenBodiesLeaveNothingBehindAndKeepTheOldFile) {
  home_.Write("www/inbox/old.txt", "the old contents");
  // The short time-out ends the stalled upload after about 0.6 s. The full rights let the PUT to
  // old.txt get as far as its body instead of being refused at once. The time-out key stands
  // before the section header so that it does not become one of the access rules.
  auto server = Start("BODYTIMEOUT=600\n[ACCESS]\n/ = *:rwd\n");
  const std::set<std::string> before = Tree(Root());
  {
    // The client goes away half way through a new file and through a replacement.
    for (const char* target : {"/inbox/new.bin", "/inbox/old.txt"}) {
      // The client lives for one pass of the loop, so leaving the pass drops the connection with
      // 300000 of the 1000000 announced bytes sent.
      RawClient client(port_);
      ASSERT_TRUE(client.Send("PUT " + std::string(target) +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                              std::string(300000, 'a')));
      // Leaves the server time to begin receiving before the connection goes away.
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(server->WaitForLine("^Upload to /inbox/new\\.bin abandoned after \\d+ bytes from anonymous"));
  EXPECT_TRUE(server->WaitForLine("^Upload to /inbox/old\\.txt abandoned"));
  // A stall past BODYTIMEOUT.
  RawClient staller(port_);
  // Three of 100 bytes arrive and the connection stays open, so only the time-out can end this
  // upload.
  ASSERT_TRUE(staller.Send("PUT /inbox/stalled.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  bool closed = false;
  staller.ReadToClose(closed, 10s);
  EXPECT_TRUE(closed);
  // A chunked body that breaks its framing, and a form without its close delimiter.
  EXPECT_EQ(Send("PUT /inbox/chunked.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n5\r\nabcde\r\nzz\r\n")
                .Status,
            400);
  // Content-Length matches this body, so the request itself is complete; only the form inside it
  // lacks its closing delimiter.
  const std::string cut =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.txt\"\r\n\r\nabc";
  EXPECT_EQ(Send(PostForm("/inbox/", cut)).Status, 400);
  EXPECT_TRUE(server->WaitForLine("^Upload to /inbox/stalled\\.bin abandoned"));
  // Five uploads have failed by now. A partial or temporary file from one of them, even under a
  // hidden name, would be an extra entry here.
  EXPECT_EQ(Tree(Root()), before);
  EXPECT_EQ(ReadFile(Root() / "inbox/old.txt"), "the old contents");
}

TEST_F(UploadsHome, TwoUploadsOfOneNameAtOnceKeepBothWhole) {
  auto server = Start();
  // The seeds and lengths differ so that the digests tell the two files apart, and the size makes
  // it likely that the uploads overlap.
  const std::string first = Pattern(8 * 1024 * 1024, 3);
  const std::string second = Pattern(8 * 1024 * 1024 + 5, 4);
  const auto upload = [this](const std::string& bytes) {
    return Send(PostForm("/inbox/", FormBody("XyZ", {}, {{"same.bin", bytes}}))).Status;
  };
  // Without the explicit launch policy the library could defer each call until get(), and the
  // uploads would run one after the other.
  auto a = std::async(std::launch::async, upload, first);
  auto b = std::async(std::launch::async, upload, second);
  EXPECT_EQ(a.get(), 303);
  EXPECT_EQ(b.get(), 303);
  // Which upload gets the plain name is open, so the digests are compared as sets. Mixed or cut
  // contents would give a digest that belongs to neither input.
  const std::set<std::string> hashes = {Digest(ReadFile(Root() / "inbox/same.bin")),
                                        Digest(ReadFile(Root() / "inbox/same (1).bin"))};
  EXPECT_EQ(hashes, (std::set<std::string>{Digest(first), Digest(second)}));
}

TEST_F(UploadsHome, DeleteRemovesFilesAndFoldersButNeverFollowsALink) {
  home_.Write("www/inbox/tree/a.txt", "a");
  home_.Write("www/inbox/tree/sub/b.txt", "b");
  // A removal that went through this link would empty the folder outside.
  fs::create_directory_symlink(outside_, Root() / "inbox/tree/link");
  auto server = Start("[ACCESS]\n/ = *:rwd\n");
  const auto del = [this](const std::string& target, const std::string& headers = "") {
    return Send("DELETE " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                "\r\n")
        .Status;
  };
  // One DELETE removes the folder with everything in it. The link goes as an entry of its own, and
  // keep.txt behind it must still be readable afterwards.
  EXPECT_EQ(del("/inbox/tree"), 204);
  EXPECT_FALSE(fs::exists(Root() / "inbox/tree"));
  EXPECT_EQ(ReadFile(outside_ / "keep.txt"), "outside");
  EXPECT_EQ(del("/inbox/tree"), 404);
  EXPECT_EQ(del("/"), 403);
  // A page of another site cannot make a browser change files.
  EXPECT_EQ(del("/index.html", "Origin: http://evil.example\r\n"), 403);
  // This header is enough for a refusal even when no Origin is sent.
  EXPECT_EQ(del("/index.html", "Sec-Fetch-Site: cross-site\r\n"), 403);
  // The origin differs from the Host header only in its port, and that already makes it another
  // site.
  EXPECT_EQ(Send(Put("/inbox/o.txt", "x", "Origin: http://127.0.0.1:1\r\n")).Status, 403);
  EXPECT_TRUE(fs::exists(Root() / "index.html"));
  EXPECT_EQ(
      Send(Put("/inbox/o.txt", "x", "Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n")).Status,
      201);
  // Replacing with the right to: only while the conditions hold.
  EXPECT_EQ(Send(Put("/index.html", "new", "If-None-Match: *\r\n")).Status, 412);
  // The tag does not match the existing page, so the replacement is refused, like the one before
  // it that demanded that no such file exist.
  EXPECT_EQ(Send(Put("/index.html", "new", "If-Match: \"0-0\"\r\n")).Status, 412);
  // Replacing answers 204, where a new file gets 201.
  EXPECT_EQ(Send(Put("/index.html", "<p>new</p>")).Status, 204);
  EXPECT_EQ(ReadFile(Root() / "index.html"), "<p>new</p>");
  EXPECT_EQ(del("/index.html", "Origin: http://127.0.0.1\r\n"), 204);
  EXPECT_TRUE(server->WaitForLine("^Deleted /index\\.html by anonymous at 127\\.0\\.0\\.1:"));
}

TEST_F(UploadsHome, TheFolderPageCarriesTheUploadControlsUnderAStrictPolicy) {
  // The name contains angle brackets, an ampersand and quotes, so a spot where the page forgets to
  // escape shows up as raw markup.
  home_.Write("www/inbox/<b>&\"name\".txt", "x");
  auto server = Start("[ACCESS]\n/ = *:rw\n", {"--upload", "--listing"});
  const HttpResponse page = Send("GET /inbox/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.Status, 200);
  const std::string policy = page.Header("Content-Security-Policy").value_or("");
  // The policy admits scripts from the server itself and not inline ones, so the page depends on
  // the script file requested further down.
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  EXPECT_NE(page.Body.find("&lt;b&gt;&amp;&quot;name&quot;.txt"), std::string::npos);
  EXPECT_EQ(page.Body.find("<b>&"), std::string::npos);
  EXPECT_NE(page.Body.find("name=\"mkdir\""), std::string::npos);
  // The rule grants r and w only. The page leaves out the delete control instead of offering one
  // that would be refused.
  EXPECT_EQ(page.Body.find("name=\"delete\""), std::string::npos);  // no d right
  const HttpResponse script =
      Send("GET /.httpserver/upload.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(script.Status, 200);
  EXPECT_NE(script.Header("Content-Type").value_or("").find("javascript"), std::string::npos);
  // A new folder through the page's small form.
  EXPECT_EQ(Send(PostForm("/inbox/", FormBody("XyZ", {{"mkdir", "made"}}, {}))).Status, 303);
  EXPECT_TRUE(fs::is_directory(Root() / "inbox/made"));
}

/// Runs the server with a 4 MiB file system mounted on www/small, in a mount namespace of its own.
TEST_F(UploadsHome, AFullFileSystemAnswers507AndKeepsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string output;
  // Root alone is not enough: a container may still forbid new mount namespaces. Running "true" in
  // one finds that out before the real start.
  if (RunProgram({"unshare", "--mount", "true"}, output) != 0) GTEST_SKIP() << "no mount namespaces here";
  fs::create_directories(Root() / "small");
  home_.WriteConfig(std::to_string(port_), "www", "MINFREESPACE=0\n");
  // Making the mounts private keeps the small file system from showing up outside this namespace.
  // With exec the server takes the place of the shell, so the process id and exit code are its
  // own. The paths stand in single quotes and must not contain one.
  const std::string script = "mount --make-rprivate / && mount -t tmpfs -o size=4m tmpfs '" +
                             (Root() / "small").string() + "' && exec '" + HTTPSERVER_BINARY +
                             "' --headless --upload --home '" + home_.Path().string() + "'";
  // Start is not used because the program launched here is unshare, which is also why the
  // configuration was written by hand above.
  HeadlessServer server({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  // Announced too large: refused before the body.
  EXPECT_EQ(Send(Put("/small/announced.bin", std::string(5 * 1024 * 1024, 'a'))).Status, 507);
  // Chunked, so that the space runs out while writing.
  std::string chunked =
      "PUT /small/chunked.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk holds 0x10000 = 65536 bytes, with its size in hex. 80 of them make 5 MiB against a
  // file system of 4 MiB, and no total is announced that could be refused beforehand.
  for (int i = 0; i < 80; ++i) chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  // The closing chunk makes the body well formed, so the error can only come from the space.
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Send(chunked).Status, 507);
  // The server's own view of the small file system: nothing left of either.
  const fs::path small =
      fs::path("/proc") / std::to_string(server.Pid()) / "root" / Root().relative_path() / "small";
  // In the test's own namespace www/small is just the empty folder under the mount, and looking
  // there would prove nothing. Tree also gives an empty set for a path it cannot read; the same
  // view showing fits.bin below rules that out.
  EXPECT_EQ(Tree(small), std::set<std::string>{});
  // What fits is stored.
  EXPECT_EQ(Send(Put("/small/fits.bin", std::string(1024 * 1024, 'c'))).Status, 201);
  EXPECT_EQ(Tree(small), std::set<std::string>{"fits.bin"});
  server.Command("quit");
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
}  // namespace httpserver::testing
