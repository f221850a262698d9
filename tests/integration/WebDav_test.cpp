// The share as a WebDAV drive on the real executable: each method's statuses over raw requests,
// locks and the If header, MOVE and COPY between folders with different rights, hostile XML, and
// the real clients cadaver and rclone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/HeadlessServer.h"
#include "support/TempHome.h"

namespace httpserver::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so comparing with non-empty text also proves
// that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A request with a body (perhaps empty) and extra header lines, on a connection of its own.
std::string Dav(const std::string& method, const std::string& target, const std::string& headers = "",
                const std::string& body = "") {
  // The blank line that ends the head is added right after the caller's headers, so each header
  // passed in must bring its own CRLF.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  // An empty PUT still announces a length of 0, which makes it an empty file rather than a request
  // without a body. Other methods without a body send no length at all, as in the lock refresh
  // further down.
  if (!body.empty() || method == "PUT") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

constexpr const char* kXml = "Content-Type: application/xml\r\n";

class WebDavHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.Write("www/index.html", "<p>index</p>");
    home_.Write("www/.hidden", "secret");
  }
  // The configuration is written here and not in SetUp, so that each test can choose its own
  // access rules and switches before the server reads them. A failed start is reported with
  // EXPECT, since googletest's ASSERT macros only work in functions that return void; the server's
  // error output goes into the message.
  std::unique_ptr<HeadlessServer> Start(const std::string& keys = "[ACCESS]\n/ = *:rwd\n",
                                        std::vector<std::string> arguments = {"--upload", "--webdav"}) {
    home_.WriteConfig(std::to_string(port_), "www", keys);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  HttpResponse Send(const std::string& request) { return Exchange(port_, request); }
  fs::path Root() const { return home_.Path() / "www"; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  TempHome home_;
  int port_ = 0;
};

TEST_F(WebDavHome, WithWebDavOffTheMethodsAreRefusedAsBefore) {
  // Without keys and switches there is neither an [ACCESS] section nor --upload or --webdav.
  // OPTIONS then answers 204 without a DAV header, where the next test gets 200 with one.
  auto server = Start("", {});
  EXPECT_EQ(Send(Dav("PROPFIND", "/", "Depth: 0\r\n")).Status, 405);
  const HttpResponse options = Send(Dav("OPTIONS", "/"));
  EXPECT_EQ(options.Status, 204);
  EXPECT_FALSE(options.Header("DAV").has_value());
}

TEST_F(WebDavHome, EachMethodAnswersWithTheStatusesOfTheProtocol) {
  auto server = Start();
  // The requests say "Host: 127.0.0.1": a destination on that authority is this server.
  const std::string dest = "Destination: http://127.0.0.1/new/b.txt\r\n";
  struct TCase {
    const char* what;
    std::string request;
    int status;
  };
  // The order matters, as each request works on what the earlier ones left. MKCOL makes /new for
  // the PUT; the first COPY creates b.txt, so the second, with Overwrite: F, meets it and gets
  // 412, and the third replaces it with 204. MOVE turns b.txt into c.txt, which is why moving
  // b.txt again is 404, and the second DELETE of c.txt is 404 for the same reason.
  const TCase cases[] = {
      {"OPTIONS", Dav("OPTIONS", "/"), 200},
      {"PROPFIND depth 0", Dav("PROPFIND", "/", "Depth: 0\r\n"), 207},
      {"PROPFIND depth 1", Dav("PROPFIND", "/", "Depth: 1\r\n"), 207},
      {"PROPFIND infinity", Dav("PROPFIND", "/", "Depth: infinity\r\n"), 403},
      {"PROPFIND missing", Dav("PROPFIND", "/nothing", "Depth: 0\r\n"), 404},
      {"PROPFIND hidden", Dav("PROPFIND", "/.hidden", "Depth: 0\r\n"), 404},
      {"PROPFIND bad XML", Dav("PROPFIND", "/", std::string("Depth: 0\r\n") + kXml, "<D:propfind"), 400},
      {"MKCOL", Dav("MKCOL", "/new"), 201},
      {"MKCOL again", Dav("MKCOL", "/new"), 405},
      {"MKCOL without parent", Dav("MKCOL", "/missing/child"), 409},
      {"MKCOL with a body", Dav("MKCOL", "/other", kXml, "<x/>"), 415},
      {"PUT", Dav("PUT", "/new/a.txt", "", "alpha"), 201},
      {"COPY", Dav("COPY", "/new/a.txt", dest), 201},
      {"COPY without overwrite", Dav("COPY", "/new/a.txt", dest + "Overwrite: F\r\n"), 412},
      {"COPY over", Dav("COPY", "/new/a.txt", dest + "Overwrite: T\r\n"), 204},
      {"COPY to another server", Dav("COPY", "/new/a.txt", "Destination: http://elsewhere.example/x\r\n"),
       502},
      {"COPY without destination", Dav("COPY", "/new/a.txt"), 400},
      {"MOVE", Dav("MOVE", "/new/b.txt", "Destination: /new/c.txt\r\n"), 201},
      {"MOVE a missing source", Dav("MOVE", "/new/b.txt", "Destination: /new/d.txt\r\n"), 404},
      {"DELETE", Dav("DELETE", "/new/c.txt"), 204},
      {"DELETE missing", Dav("DELETE", "/new/c.txt"), 404},
      {"UNLOCK without a lock", Dav("UNLOCK", "/new/a.txt", "Lock-Token: <opaquelocktoken:none>\r\n"), 409},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.request).Status, c.status) << c.what;
  EXPECT_EQ(ReadFile(Root() / "new/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(Root() / "new/c.txt"));

  const HttpResponse options = Send(Dav("OPTIONS", "/"));
  EXPECT_EQ(options.Header("DAV").value_or(""), "1, 2");
  EXPECT_NE(options.Header("Allow").value_or("").find("PROPFIND"), std::string::npos);
  EXPECT_EQ(options.Header("MS-Author-Via").value_or(""), "DAV");
  const HttpResponse listing = Send(Dav("PROPFIND", "/", "Depth: 1\r\n"));
  EXPECT_NE(listing.Body.find("<D:href>/index.html</D:href>"), std::string::npos) << listing.Body;
  EXPECT_NE(listing.Body.find("<D:href>/new/</D:href>"), std::string::npos) << listing.Body;
  // The listing leaves the hidden file out silently, in keeping with the 404 for asking about it
  // directly.
  EXPECT_EQ(listing.Body.find(".hidden"), std::string::npos);
  // A member's getetag is the tag GET gives, escaped for XML.
  std::string etag = Send(Dav("GET", "/index.html")).Header("ETag").value_or("");
  // The size is checked first because size() - 2 would wrap round for a shorter tag. The
  // surrounding quotes are then cut off and put back as entities: a tag "abc" of five characters
  // gives substr(1, 3), abc, and becomes &quot;abc&quot;.
  ASSERT_GE(etag.size(), 2u);
  etag = "&quot;" + etag.substr(1, etag.size() - 2) + "&quot;";
  // One search string covers neighbouring elements, so it also fixes their order and the empty
  // resourcetype that marks a plain file. The length 12 is that of <p>index</p>.
  EXPECT_NE(listing.Body.find("<D:href>/index.html</D:href><D:propstat><D:prop><D:resourcetype/>"
                              "<D:getcontentlength>12</D:getcontentlength>"),
            std::string::npos)
      << listing.Body;
  EXPECT_NE(
      listing.Body.find("<D:getetag>" + etag + "</D:getetag><D:getcontenttype>text/html</D:getcontenttype>"),
      std::string::npos)
      << listing.Body;
  // The refusal names the precondition in its body, which tells a client to ask again with a
  // finite depth.
  EXPECT_NE(Send(Dav("PROPFIND", "/", "Depth: infinity\r\n")).Body.find("propfind-finite-depth"),
            std::string::npos);
  EXPECT_TRUE(server->WaitForLine("^Command PROPFIND / at "));
}

TEST_F(WebDavHome, DeadPropertiesAreStoredAllOrNothing) {
  auto server = Start();
  const std::string set =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>";
  const HttpResponse stored = Send(Dav("PROPPATCH", "/index.html", kXml, set));
  EXPECT_EQ(stored.Status, 207);
  // Where the file system cannot hold extended attributes, the 507 stands inside the 207 answer,
  // so it is looked for in the body. The skip leaves the test at once, since everything below
  // needs the stored property.
  if (stored.Body.find("507") != std::string::npos) GTEST_SKIP() << "no extended attributes here";
  EXPECT_NE(stored.Body.find("200 OK"), std::string::npos) << stored.Body;
  // The property is asked for with a default namespace instead of the Z prefix it was stored
  // under. Finding it shows that namespace and local name identify a property, not the prefix.
  const std::string ask =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><colour "
      "xmlns=\"urn:z\"/></D:prop></D:propfind>";
  EXPECT_NE(Send(Dav("PROPFIND", "/index.html", std::string("Depth: 0\r\n") + kXml, ask)).Body.find("blue"),
            std::string::npos);
  // A live property in the same request: nothing is applied.
  const std::string mixed =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:colour>red</Z:colour><D:getetag>x</D:getetag></D:prop></D:set></D:propertyupdate>";
  // The answer is 207 even though nothing is stored; the outcome of each property is in the body.
  // The protected getetag gets 403, and colour, which would have succeeded alone, gets 424 for the
  // failed dependency.
  const HttpResponse refused = Send(Dav("PROPPATCH", "/index.html", kXml, mixed));
  EXPECT_EQ(refused.Status, 207);
  EXPECT_NE(refused.Body.find("403"), std::string::npos);
  EXPECT_NE(refused.Body.find("424"), std::string::npos);
  // Asking again proves that the refusal left the old value: blue must still be there and red must
  // not.
  const HttpResponse after = Send(Dav("PROPFIND", "/index.html", std::string("Depth: 0\r\n") + kXml, ask));
  EXPECT_NE(after.Body.find("blue"), std::string::npos);
  EXPECT_EQ(after.Body.find("red"), std::string::npos);
  // The property follows the file when it moves.
  EXPECT_EQ(Send(Dav("MOVE", "/index.html", "Destination: /moved.html\r\n")).Status, 201);
  EXPECT_NE(Send(Dav("PROPFIND", "/moved.html", std::string("Depth: 0\r\n") + kXml, ask)).Body.find("blue"),
            std::string::npos);
}

TEST_F(WebDavHome, AFoldersMembersAreDescribedAsEachAlone) {
  auto server = Start();
  // These files are made while the server runs, so the listings must come from the folder as it is
  // now. The names hold a space, a non-ASCII letter and the characters &, < and >, which need care
  // both in a URL and in XML.
  home_.Write("www/box/a file.txt", "alpha");
  home_.Write("www/box/\xC3\xBC & <b>.txt", "umlaut");
  home_.Write("www/box/sub/inner.txt", "inner");
  home_.Write("www/box/locked.txt", "locked");
  const std::string set =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>";
  // Without extended attributes the test goes on and compares the members all the same; only the
  // search for the value blue is then left out.
  const bool properties =
      Send(Dav("PROPPATCH", "/box/a%20file.txt", kXml, set)).Body.find("200 OK") != std::string::npos;
  if (properties) Send(Dav("PROPPATCH", "/box/sub", kXml, set));
  const std::string lock =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>tester</D:owner></D:lockinfo>";
  // The lock gives one member a lockdiscovery with content, so that the comparison below covers
  // more than empty elements.
  ASSERT_EQ(Send(Dav("LOCK", "/box/locked.txt", std::string("Depth: 0\r\n") + kXml, lock)).Status, 200);

  const std::string asked =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
      "<D:getetag/><D:getcontenttype/><D:lockdiscovery/><Z:colour xmlns:Z=\"urn:z\"/><D:nothing/>"
      "</D:prop></D:propfind>";
  const std::string names = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>";
  // The lock's time left may tick between two answers.
  const std::regex response("<D:response>.*?</D:response>"), href("<D:href>(.*?)</D:href>"),
      timeout("<D:timeout>[^<]*</D:timeout>");
  // The three bodies take three ways through the answer: an empty one, which the protocol treats
  // as a wish for all properties; a list that mixes live properties, a stored one and one that
  // does not exist; and a request for names without values.
  for (const std::string& body : {std::string(), asked, names}) {
    SCOPED_TRACE(body);
    const HttpResponse listing = Send(Dav("PROPFIND", "/box/", std::string("Depth: 1\r\n") + kXml, body));
    ASSERT_EQ(listing.Status, 207);
    std::vector<std::string> members;
    // The lazy .*? ends each match at the first closing tag, so one match is one member. The dot
    // does not match a line break in this regex grammar, so a response has to stand on a single
    // line to be found.
    for (auto it = std::sregex_iterator(listing.Body.begin(), listing.Body.end(), response);
         it != std::sregex_iterator(); ++it) {
      members.push_back(it->str());
    }
    // Five are the folder itself, its three files and sub. The file inner.txt lies one level
    // deeper and is outside Depth: 1.
    ASSERT_EQ(members.size(), 5u) << listing.Body;
    // Each member's address is asked for again with Depth: 0, and both descriptions must be the
    // same text once the timeouts are taken out.
    for (const std::string& member : members) {
      std::smatch found;
      ASSERT_TRUE(std::regex_search(member, found, href));
      // The address is XML text, so &amp; must become & before it goes into a request line. The
      // percent escapes stay, since the request needs them: %C3%BC%20&amp;%20%3Cb%3E.txt is sent
      // as %C3%BC%20&%20%3Cb%3E.txt.
      const std::string target = std::regex_replace(found[1].str(), std::regex("&amp;"), "&");
      const HttpResponse alone = Send(Dav("PROPFIND", target, std::string("Depth: 0\r\n") + kXml, body));
      std::smatch own;
      ASSERT_TRUE(std::regex_search(alone.Body, own, response)) << alone.Body;
      EXPECT_EQ(std::regex_replace(member, timeout, ""), std::regex_replace(own.str(), timeout, ""));
    }
    EXPECT_NE(listing.Body.find("<D:href>/box/%C3%BC%20&amp;%20%3Cb%3E.txt</D:href>"), std::string::npos);
    EXPECT_NE(listing.Body.find("<D:href>/box/sub/</D:href>"), std::string::npos);
    if (properties && body.empty()) {
      EXPECT_NE(listing.Body.find(">blue<"), std::string::npos);
    }
  }
}

// A folder whose answer is far longer than what is held before it goes out: HTTP/1.1 gets it in
// chunks on a connection that stays open, HTTP/1.0 until the connection closes; both the same
// document, every member in it, and a real client lists them all.
TEST_F(WebDavHome, ABigFoldersAnswerIsStreamedWhole) {
  constexpr int kMembers = 1500;
  for (int i = 0; i < kMembers; ++i) home_.Write("www/big/member-" + std::to_string(i) + ".txt", "x");
  auto server = Start();
  const std::string url = Url("/big/");
  // One curl run makes two requests, the big folder into a file and then /index.html into
  // /dev/null. The -w text is printed after each transfer, so the output is two numbers in a row:
  // "10" means one new connection for the first request and none for the second, that is, the
  // connection was used again.
  const auto propfind = [&](const std::string& version, const std::string& headersFile) {
    std::string output;
    EXPECT_EQ(RunProgram({"curl",      "-sS",
                          "--fail",    "--max-time",
                          "60",        version,
                          "-X",        "PROPFIND",
                          "-H",        "Depth: 1",
                          "-D",        headersFile,
                          "-w",        "%{num_connects}",
                          "-o",        (home_.Path() / "answer").string(),
                          url,         "-o",
                          "/dev/null", Url("/index.html")},
                         output),
              0);
    // The body is read into a string here because the next call writes to the same file.
    return std::make_pair(ReadFile(home_.Path() / "answer"), output);
  };
  const auto [chunked, connects11] = propfind("--http1.1", (home_.Path() / "headers11").string());
  const std::string headers11 = ReadFile(home_.Path() / "headers11");
  EXPECT_NE(headers11.find("Transfer-Encoding: chunked"), std::string::npos) << headers11;
  EXPECT_EQ(connects11, "10") << "the next request takes the same connection after the last chunk";
  const auto [closed, connects10] = propfind("--http1.0", (home_.Path() / "headers10").string());
  EXPECT_NE(ReadFile(home_.Path() / "headers10").find("Connection: close"), std::string::npos);
  // curl takes the chunk framing off before it writes the file, so the two bodies can be compared
  // byte for byte.
  EXPECT_EQ(closed, chunked);
  // The limit is 262144 bytes, or about 175 for each of the 1501 responses. It makes sure that the
  // folder really is large enough to test streaming.
  EXPECT_GT(chunked.size(), 4u * 64 * 1024);
  std::size_t members = 0;
  for (std::size_t at = chunked.find("<D:response>"); at != std::string::npos;
       at = chunked.find("<D:response>", at + 1)) {
    ++members;
  }
  // The folder describes itself too, so 1500 files give 1501 responses.
  EXPECT_EQ(members, kMembers + 1u);
  EXPECT_TRUE(chunked.ends_with("</D:multistatus>\n"));

  std::string version;
  // This is a plain return and not a skip: the checks above have already run, and their result
  // should stand even where rclone is not installed.
  if (RunProgram({"sh", "-c", "command -v rclone"}, version) != 0) return;
  std::string listing;
  EXPECT_EQ(RunProgram({"timeout", "60", "rclone", "--config", "/dev/null", "-q", "lsf",
                        ":webdav,url='" + Url("/") + "',vendor=other:big"},
                       listing),
            0);
  // rclone prints one name per line and leaves out the folder itself, so the count is 1500 here
  // and not 1501.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), kMembers);
}

TEST_F(WebDavHome, LocksGuardChangesUntilTheirTokenComes) {
  auto server = Start();
  home_.Write("www/doc.txt", "one");
  const std::string lockBody =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>tester</D:owner></D:lockinfo>";
  const std::string sharedBody =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  const HttpResponse locked =
      Send(Dav("LOCK", "/doc.txt", std::string("Timeout: Second-600\r\n") + kXml, lockBody));
  ASSERT_EQ(locked.Status, 200);
  const std::string token = locked.Header("Lock-Token").value_or("");
  ASSERT_TRUE(token.starts_with("<") && token.ends_with(">")) << token;
  EXPECT_NE(locked.Body.find("tester"), std::string::npos);
  // The token keeps the angle brackets it has in the Lock-Token header, which is just the form
  // that a condition in the If header needs.
  const std::string withToken = "If: (" + token + ")\r\n";
  struct TCase {
    const char* what;
    std::string request;
    int status;
  };
  // The rows run in order against one file. Up to the good UNLOCK the exclusive lock holds: a
  // change without a token is 423, a well-formed condition that is false is 412, and one that
  // cannot be parsed is 400. After it a PUT passes without a token, and the two shared locks then
  // stand side by side but keep an exclusive one out.
  const TCase cases[] = {
      {"a second exclusive lock", Dav("LOCK", "/doc.txt", kXml, lockBody), 423},
      {"a shared lock beside it", Dav("LOCK", "/doc.txt", kXml, sharedBody), 423},
      {"a depth-infinity lock above", Dav("LOCK", "/", std::string("Depth: infinity\r\n") + kXml, lockBody),
       423},
      {"PUT without the token", Dav("PUT", "/doc.txt", "", "two"), 423},
      {"DELETE without the token", Dav("DELETE", "/doc.txt"), 423},
      {"MOVE without the token", Dav("MOVE", "/doc.txt", "Destination: /moved.txt\r\n"), 423},
      {"PROPPATCH without the token", Dav("PROPPATCH", "/doc.txt", kXml, "<propertyupdate xmlns=\"DAV:\"/>"),
       423},
      {"an If that does not hold", Dav("PUT", "/doc.txt", "If: (<opaquelocktoken:wrong>)\r\n", "two"), 412},
      {"an If that cannot be read", Dav("PUT", "/doc.txt", "If: (<broken\r\n", "two"), 400},
      {"PUT with the token", Dav("PUT", "/doc.txt", withToken, "two"), 204},
      {"a refresh", Dav("LOCK", "/doc.txt", withToken + "Timeout: Second-60\r\n"), 200},
      {"a refresh with another token", Dav("LOCK", "/doc.txt", "If: (<opaquelocktoken:wrong>)\r\n"), 412},
      {"UNLOCK with another token", Dav("UNLOCK", "/doc.txt", "Lock-Token: <opaquelocktoken:wrong>\r\n"),
       409},
      {"UNLOCK", Dav("UNLOCK", "/doc.txt", "Lock-Token: " + token + "\r\n"), 204},
      {"PUT after the unlock", Dav("PUT", "/doc.txt", "", "three"), 204},
      {"two shared locks", Dav("LOCK", "/doc.txt", kXml, sharedBody), 200},
      {"and another", Dav("LOCK", "/doc.txt", kXml, sharedBody), 200},
      {"but no exclusive one", Dav("LOCK", "/doc.txt", kXml, lockBody), 423},
      {"a lock on an unmapped URL", Dav("LOCK", "/fresh.txt", kXml, lockBody), 201},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.request).Status, c.status) << c.what;
  // The text comes from the PUT after the unlock; the "two" written with the token has been
  // replaced by it.
  EXPECT_EQ(ReadFile(Root() / "doc.txt"), "three");
  // Locking a name that does not exist creates an empty file there, hence the 201 in the last row
  // where the other granted locks answer 200.
  EXPECT_TRUE(fs::exists(Root() / "fresh.txt"));
  EXPECT_EQ(fs::file_size(Root() / "fresh.txt"), 0u);
}

TEST_F(WebDavHome, CopyAndMoveAskTheRightsAtBothEnds) {
  // Each file holds its own path as its text, so the content shows where a copy came from.
  for (const char* name : {"a/x.txt", "c/y.txt", "c/z.txt"}) home_.Write(std::string("www/") + name, name);
  fs::create_directories(Root() / "b");
  // A folder's own rule takes the place of the one for the root: / grants only r, yet files can be
  // written to /a and moved out of it. /b accepts new files but cannot be read, and /c can only be
  // read.
  auto server = Start("[ACCESS]\n/ = *:r\n/a = *:rwd\n/b = *:w\n/c = *:r\n");
  struct TCase {
    const char* what;
    std::string request;
    int status;
  };
  // A copy needs r at the source and w at the destination, while a move also takes the source
  // away, so /c/y.txt can be copied to /a but not moved there. The rows build on each other: x.txt
  // has to reach /b before the next row can try to replace it, which w alone does not allow.
  const TCase cases[] = {
      {"copy into a read-only folder", Dav("COPY", "/a/x.txt", "Destination: /c/x.txt\r\n"), 403},
      {"move out of a read-only folder", Dav("MOVE", "/c/y.txt", "Destination: /a/y.txt\r\n"), 403},
      {"copy from where one reads to where one writes", Dav("COPY", "/c/y.txt", "Destination: /a/y.txt\r\n"),
       201},
      {"move into a drop box", Dav("MOVE", "/a/x.txt", "Destination: /b/x.txt\r\n"), 201},
      {"replacing in a drop box needs d", Dav("COPY", "/a/y.txt", "Destination: /b/x.txt\r\n"), 403},
      {"reading a drop box", Dav("PROPFIND", "/b/x.txt", "Depth: 0\r\n"), 403},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.request).Status, c.status) << c.what;
  EXPECT_TRUE(fs::exists(Root() / "c/y.txt"));
  EXPECT_EQ(ReadFile(Root() / "a/y.txt"), "c/y.txt");
  // The refused COPY would have put the text c/y.txt here, so the old text shows that the file was
  // not touched.
  EXPECT_EQ(ReadFile(Root() / "b/x.txt"), "a/x.txt");
  EXPECT_FALSE(fs::exists(Root() / "c/x.txt"));
}

TEST_F(WebDavHome, HostileXmlIsRefusedFast) {
  auto server = Start();
  // This builds nested entities: lol1 is ten times &lol;, lol2 ten times &lol1;, and so on up to
  // lol9. Expanded in full, &lol9; would be 10^9 copies of three letters, about 3 GB from a body
  // of well under a kilobyte or so of text.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><D:propfind xmlns:D=\"DAV:\"><D:prop>&lol9;</D:prop></D:propfind>";
  std::string deep;
  // These 5000 elements are opened and never closed, so the body is very deep and also incomplete.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // The clock starts after the bodies are built, so the limit of five seconds covers just the
  // exchange with the server.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(Dav("PROPFIND", "/", std::string("Depth: 0\r\n") + kXml, laughs)).Status, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // This document type points to a local file by a system identifier; the request is refused as a
  // whole and not answered with the reference ignored.
  EXPECT_EQ(Send(Dav("PROPFIND", "/", std::string("Depth: 0\r\n") + kXml,
                     "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"file:///etc/passwd\"><x/>"))
                .Status,
            400);
  EXPECT_EQ(Send(Dav("PROPFIND", "/", std::string("Depth: 0\r\n") + kXml, deep)).Status, 400);
  // One byte over 1 MiB. The body is only spaces and no XML document, yet the answer is 413 and
  // not 400, so the size decides before the content.
  EXPECT_EQ(Send(Dav("PROPPATCH", "/index.html", kXml, std::string(1024 * 1024 + 1, ' '))).Status, 413);
}

TEST_F(WebDavHome, CadaverPutsGetsMakesMovesAndLocks) {
  std::string version;
  if (RunProgram({"sh", "-c", "command -v cadaver"}, version) != 0)
    GTEST_SKIP() << "cadaver is not installed";
  auto server = Start();
  home_.Write("local.txt", "from cadaver");
  // cadaver reads its commands from standard input. The file goes up, is moved into a new folder,
  // locked and unlocked there, and comes back under another name, so back.txt proves the whole
  // round trip.
  const std::string script = "put " + (home_.Path() / "local.txt").string() +
                             " local.txt\nmkcol dir\nmove local.txt dir/moved.txt\nlock dir/moved.txt\n"
                             "unlock dir/moved.txt\nget dir/moved.txt " +
                             (home_.Path() / "back.txt").string() + "\nquit\n";
  std::string output;
  // The exit status is not looked at; the files and the printed text decide. The timeout ends a
  // client that hangs, for instance at a prompt.
  RunProgram({"timeout", "60", "cadaver", Url("/")}, output, script);
  EXPECT_EQ(ReadFile(Root() / "dir/moved.txt"), "from cadaver") << output;
  EXPECT_EQ(ReadFile(home_.Path() / "back.txt"), "from cadaver") << output;
  // A lock that has been released leaves nothing in the files, so the client's own words are the
  // evidence. The search minds case, so the line with "Unlocking" cannot satisfy this one.
  EXPECT_TRUE(std::regex_search(output, std::regex("Locking .*succeeded"))) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("Unlocking .*succeeded"))) << output;
}

TEST_F(WebDavHome, RcloneCopiesSyncsChecksMovesAndPurges) {
  std::string version;
  if (RunProgram({"sh", "-c", "command -v rclone"}, version) != 0) GTEST_SKIP() << "rclone is not installed";
  auto server = Start();
  // Each file has its own length and letter, from 1000 times a to 5000 times e, so files that were
  // mixed up would not pass the comparison.
  for (int i = 0; i < 5; ++i)
    home_.Write("src/f" + std::to_string(i) + ".txt", std::string(1000 * (i + 1), 'a' + i));
  home_.Write("src/sub/deep.bin", std::string(300000, 'z'));
  // The remote is described in full on the command line, so no configuration file is needed. The
  // string ends with the colon, and a path is simply appended to it.
  const std::string remote = ":webdav,url='" + Url("/") + "',vendor=other:";
  // Each call runs under a time limit. When it expires, timeout ends with 124, so a client that
  // hangs fails the expectation of 0.
  const auto rclone = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"timeout", "120", "rclone", "--config", "/dev/null", "-q"});
    std::string output;
    const int status = RunProgram(arguments, output);
    return std::make_pair(status, output);
  };
  const std::string src = (home_.Path() / "src").string();
  EXPECT_EQ(rclone({"copy", src, remote + "mirror"}).first, 0);
  EXPECT_EQ(ReadFile(Root() / "mirror/sub/deep.bin"), std::string(300000, 'z'));
  EXPECT_EQ(rclone({"check", src, remote + "mirror"}).first, 0);
  // Removing one file and changing another makes sync do both its jobs: delete f0.txt on the
  // server, which a plain copy would leave, and overwrite f1.txt.
  fs::remove(home_.Path() / "src/f0.txt");
  home_.Write("src/f1.txt", "changed");
  EXPECT_EQ(rclone({"sync", src, remote + "mirror"}).first, 0);
  EXPECT_FALSE(fs::exists(Root() / "mirror/f0.txt"));
  EXPECT_EQ(ReadFile(Root() / "mirror/f1.txt"), "changed");
  EXPECT_EQ(rclone({"check", src, remote + "mirror"}).first, 0);
  // The move comes after the last check, because from here on the mirror differs from the source
  // folder.
  EXPECT_EQ(rclone({"moveto", remote + "mirror/f2.txt", remote + "mirror/sub/f2-moved.txt"}).first, 0);
  EXPECT_TRUE(fs::exists(Root() / "mirror/sub/f2-moved.txt"));
  EXPECT_FALSE(fs::exists(Root() / "mirror/f2.txt"));
  EXPECT_EQ(rclone({"purge", remote + "mirror"}).first, 0);
  EXPECT_FALSE(fs::exists(Root() / "mirror"));
}

}  // namespace
}  // namespace httpserver::testing
