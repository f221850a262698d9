// Reading one request from raw bytes, without a server: framing, header syntax, expectations,
// and what a following request on the same connection sees.
#include "Protocols/IdHTTPRequestReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdCoderMIME.h"
#include "core/IdStack.h"
#include "support/ScriptedIOHandler.h"

namespace httpserver {
namespace {

using testing::TScriptedIOHandler;

/// Reads one request; answers the refusal status (0 when the request was read).
int ReadOne(TIdIOHandler& io, TIdHTTPRequestInfo& request, const TIdHTTPRequestReadSettings& settings = {}) {
  try {
    ReadHTTPRequest(io, request, settings);
  } catch (const EIdHTTPRequestRefused& refusal) {
    return refusal.StatusCode();
  } catch (const EIdHTTPErrorParsingCommand&) {
    return 400;
  }
  return 0;
}

/// The body the request holds in its memory stream.
std::string BodyOf(const TIdHTTPRequestInfo& request) {
  const auto* memory = dynamic_cast<const TMemoryStream*>(request.RequestBody.get());
  return memory != nullptr ? memory->DataString() : std::string();
}

/// The request line of the next request on the connection, or the class of the error met reading it.
std::string NextRequestLine(TIdIOHandler& io) {
  TIdHTTPRequestInfo next;
  try {
    ReadHTTPRequest(io, next, {});
  } catch (const Exception& error) {
    return error.ClassName();
  }
  return next.RequestLine;
}

constexpr const char* kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

struct FramingCase {
  const char* name;
  std::string bytes;
  std::string body;  // what the request's body holds
};

class BodyFramingTest : public ::testing::TestWithParam<FramingCase> {};

// Each request is followed by another on the same connection: that one must start exactly where
// the framing said the first ended.
TEST_P(BodyFramingTest, ReadsTheBodyAndLeavesTheNextRequestIntact) {
  const FramingCase& c = GetParam();
  TScriptedIOHandler io;
  io.AddData(c.bytes + kNext);
  TIdHTTPRequestInfo request;
  ASSERT_EQ(ReadOne(io, request), 0);
  EXPECT_EQ(BodyOf(request), c.body);
  ASSERT_NE(request.RequestBody, nullptr);
  EXPECT_EQ(request.RequestBody->Position(), 0);
  EXPECT_EQ(NextRequestLine(io), "GET /next HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BodyFramingTest,
    ::testing::Values(
        FramingCase{"Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        FramingCase{"LengthZero", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", ""},
        FramingCase{"NoLengthPostIsEmpty", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        FramingCase{"NoLengthPostHttp10IsEmpty", "POST / HTTP/1.0\r\n\r\n", ""},
        FramingCase{"GetWithLength", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "ab"},
        FramingCase{"ListOfEqualLengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc",
                    "abc"},
        FramingCase{"RepeatedEqualLength",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        FramingCase{"Chunked",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n7;name=value\r\n, world\r\n0\r\n\r\n",
                    "hello, world"},
        FramingCase{"ChunkedUpperHexExtensionsTrailers",
                    "PUT / HTTP/1.1\r\nHost: x\r\ntransfer-encoding: Chunked\r\n\r\n"
                    "A ; a=1;b\r\n0123456789\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n",
                    "0123456789"},
        FramingCase{"ChunkedWithBareLineFeeds",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", "abc"},
        FramingCase{"LaterMinorVersionReadAsHttp11",
                    "POST / HTTP/1.2\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
                    "a"},
        FramingCase{"LeadingEmptyLine", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", ""}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::string bytes;
  int status;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, AnswersTheStatusTheRequestEarns) {
  const RefusalCase& c = GetParam();
  TScriptedIOHandler io;
  io.SetMaxLineLength(200);
  io.AddData(c.bytes);
  TIdHTTPRequestInfo request;
  TIdHTTPRequestReadSettings settings;
  settings.MaximumContentLength = 100;
  settings.MaximumHeaderLineCount = 5;
  EXPECT_EQ(ReadOne(io, request, settings), c.status);
}

std::string Post(const std::string& headers, const std::string& body = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(
        // Content-Length is digits only, and several values must agree.
        RefusalCase{"LengthWithSign", Post("Content-Length: +5\r\n", "hello"), 400},
        RefusalCase{"NegativeLength", Post("Content-Length: -1\r\n"), 400},
        RefusalCase{"HexLength", Post("Content-Length: 0x5\r\n", "hello"), 400},
        RefusalCase{"BlankInsideLength", Post("Content-Length: 1 2\r\n"), 400},
        RefusalCase{"EmptyLength", Post("Content-Length:\r\n"), 400},
        RefusalCase{"ConflictingLengths", Post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 400},
        RefusalCase{"ConflictingLengthList", Post("Content-Length: 5, 6\r\n", "hello!"), 400},
        RefusalCase{"LengthBeyondAnyCount", Post("Content-Length: 99999999999999999999999\r\n"), 413},
        RefusalCase{"LengthOverTheCap", Post("Content-Length: 101\r\n"), 413},
        // Transfer-Encoding: only a final chunked, never with Content-Length, never in HTTP/1.0.
        RefusalCase{"LengthAndChunked",
                    Post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
        RefusalCase{"ChunkedThenLength",
                    Post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n"), 400},
        RefusalCase{"ChunkedNotLast", Post("Transfer-Encoding: chunked, gzip\r\n"), 400},
        RefusalCase{"ChunkedTwice", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
                    400},
        RefusalCase{"GzipAlone", Post("Transfer-Encoding: gzip\r\n"), 400},
        RefusalCase{"GzipThenChunked", Post("Transfer-Encoding: gzip, chunked\r\n"), 501},
        RefusalCase{"UnknownCoding", Post("Transfer-Encoding: magic\r\n"), 501},
        RefusalCase{"EmptyCoding", Post("Transfer-Encoding:\r\n"), 400},
        RefusalCase{"ChunkedInHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        // Chunk syntax and the cap on the sum of the chunks.
        RefusalCase{"ChunkSizeNotHex", Post("Transfer-Encoding: chunked\r\n", "zz\r\n"), 400},
        RefusalCase{"ChunkSizeEmpty", Post("Transfer-Encoding: chunked\r\n", "\r\n"), 400},
        RefusalCase{"ChunkSizeWithPrefix",
                    Post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"), 400},
        RefusalCase{"ChunkSizeLeadingBlank",
                    Post("Transfer-Encoding: chunked\r\n", " 5\r\nhello\r\n0\r\n\r\n"), 400},
        RefusalCase{"ChunkSizeNegative", Post("Transfer-Encoding: chunked\r\n", "-5\r\nhello\r\n0\r\n\r\n"),
                    400},
        RefusalCase{"ChunkSizeOverflow",
                    Post("Transfer-Encoding: chunked\r\n", "fffffffffffffffff\r\nx\r\n0\r\n\r\n"), 413},
        RefusalCase{"ChunkDataTooLong", Post("Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n"),
                    400},
        RefusalCase{"ChunkSizeBareCR", Post("Transfer-Encoding: chunked\r\n", "3\rX\r\nabc\r\n0\r\n\r\n"),
                    400},
        RefusalCase{"ChunksOverTheCap",
                    Post("Transfer-Encoding: chunked\r\n", "40\r\n" + std::string(64, 'a') + "\r\n40\r\n"),
                    413},
        RefusalCase{"TooManyTrailers",
                    Post("Transfer-Encoding: chunked\r\n",
                         "0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\n\r\n"),
                    431},
        // Header syntax.
        RefusalCase{"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        RefusalCase{"NameNotAToken", "GET / HTTP/1.1\r\nHost: x\r\nBad[name]: 1\r\n\r\n", 400},
        RefusalCase{"LineWithoutColon", "GET / HTTP/1.1\r\nHost: x\r\nJunk\r\n\r\n", 400},
        RefusalCase{"EmptyName", "GET / HTTP/1.1\r\nHost: x\r\n: value\r\n\r\n", 400},
        RefusalCase{"ObsFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n continued\r\n\r\n", 400},
        RefusalCase{"BareCRInValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r2\r\n\r\n", 400},
        RefusalCase{"NulInValue", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: 1") + '\0' + "2\r\n\r\n",
                    400},
        RefusalCase{"NoHostInHttp11", "GET / HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"AbsoluteTargetStillNeedsHost", "GET http://a.example/ HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusalCase{"TwoHostsInHttp10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusalCase{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        RefusalCase{"HostWithUserInfo", "GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", 400},
        RefusalCase{"TooManyHeaderLines",
                    "GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431},
        RefusalCase{"HeaderLineTooLong",
                    "GET / HTTP/1.1\r\nHost: x\r\nA: " + std::string(300, 'a') + "\r\n\r\n", 431},
        // The request line.
        RefusalCase{"RequestLineTooLong", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
                    414},
        RefusalCase{"NoBlank", "GARBAGE\r\n\r\n", 400},
        RefusalCase{"TwoEmptyLines", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"OneBlank", "GET HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"NoVersion", "GET /x\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"DoubleBlank", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"BlankInTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"TabSeparated", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"BareCRInRequestLine", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"MethodNotAToken", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"VersionLowerCase", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"VersionMalformed", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400},
        RefusalCase{"Version20", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        RefusalCase{"Version09", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
        RefusalCase{"Version12WithoutHost", "GET / HTTP/1.2\r\n\r\n", 400},
        // Expectations.
        RefusalCase{"UnknownExpectation", Post("Expect: teapot\r\nContent-Length: 1\r\n", "a"), 417},
        RefusalCase{"UnknownExpectationWithoutBody", "GET / HTTP/1.1\r\nHost: x\r\nExpect: x\r\n\r\n", 417}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(RequestReaderTest, FillsTheRecordFromAValidRequest) {
  TScriptedIOHandler io;
  io.AddData(
      "POST /a%20b/c.html?x=1&y=2 HTTP/1.1\r\nHost: example.org:8080\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nCookie: a=1; b=2\r\nCookie: c=3\r\n"
      "Authorization: Basic " +
      TIdEncoderMIME::EncodeString("ann:se:cret") + "\r\nContent-Length: 3\r\n\r\nz=9");
  TIdHTTPRequestInfo request;
  request.PeerAddress = "192.0.2.1";
  ASSERT_EQ(ReadOne(io, request), 0);
  EXPECT_EQ(request.RequestLine, "POST /a%20b/c.html?x=1&y=2 HTTP/1.1");
  EXPECT_EQ(request.CommandText, "POST");
  EXPECT_EQ(request.CommandKind, hcPOST);
  EXPECT_EQ(request.ProtocolVersion, "HTTP/1.1");
  EXPECT_EQ(request.DocumentPath, "/a b/c.html");
  EXPECT_EQ(request.Host, "example.org:8080");
  EXPECT_EQ(request.ContentLength(), 3);
  EXPECT_EQ(request.QueryText, "x=1&y=2");
  EXPECT_EQ(request.CombinedParams, "z=9&x=1&y=2");
  EXPECT_EQ(request.DecodedParams.Lines(), (std::vector<std::string>{"z=9", "x=1", "y=2"}));
  ASSERT_EQ(request.Cookies.Count(), 3);
  EXPECT_EQ(request.Cookies.Items(2).CookieName, "c");
  EXPECT_TRUE(request.HasAuthorization);
  EXPECT_EQ(request.AuthUsername, "ann");
  EXPECT_EQ(request.AuthPassword, "se:cret");
  EXPECT_EQ(request.PeerAddress, "192.0.2.1");
}

TEST(RequestReaderTest, CredentialsOfAnotherSchemeCountAsNone) {
  for (const char* value : {"Bearer abc.def", "Digest username=\"ann\"", "Negotiate"}) {
    TScriptedIOHandler io;
    io.AddData(std::string("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: ") + value + "\r\n\r\n");
    TIdHTTPRequestInfo request;
    ASSERT_EQ(ReadOne(io, request), 0) << value;
    EXPECT_FALSE(request.HasAuthorization) << value;
    EXPECT_EQ(request.AuthUsername, "") << value;
  }
}

TEST(RequestReaderTest, BodyStreamFromTheProviderReceivesTheBody) {
  TScriptedIOHandler io;
  io.AddData("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
  TMemoryStream* supplied = nullptr;
  TIdHTTPRequestInfo request;
  ReadHTTPRequest(io, request, {}, [&supplied](std::unique_ptr<TStream>& stream) {
    auto own = std::make_unique<TMemoryStream>();
    supplied = own.get();
    stream = std::move(own);
  });
  EXPECT_EQ(request.RequestBody.get(), supplied);
  EXPECT_EQ(BodyOf(request), "body");
}

/// A body sink that keeps the bytes and counts the writes.
class TCountingSink : public TStream {
 public:
  std::int64_t Read(void* /*buffer*/, std::int64_t /*count*/) override { return 0; }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    ++writes;
    return count;
  }
  std::int64_t Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) override {
    return static_cast<std::int64_t>(bytes.size());
  }
  void SetSize(std::int64_t /*size*/) override {}

  std::string bytes;
  int writes = 0;
};

// A large body for a sink that stores it goes there in a few large writes (each costs the sink a
// system call), both framings, and the request after it is untouched.
TEST(RequestReaderTest, AStreamedBodyReachesItsSinkInLargePieces) {
  const std::string body(600 * 1024, 'b');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 300 * 1024) {
    chunked += "4b000\r\n" + body.substr(at, 300 * 1024) + "\r\n";
  }
  const std::string framings[] = {"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                  "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"};
  for (const std::string& framing : framings) {
    TScriptedIOHandler io;
    io.AddData("PUT /f HTTP/1.1\r\nHost: x\r\n" + framing + kNext);
    TCountingSink* sink = nullptr;
    TIdHTTPRequestInfo request;
    ReadHTTPRequest(io, request, {}, [&sink](std::unique_ptr<TStream>& stream) {
      auto own = std::make_unique<TCountingSink>();
      sink = own.get();
      stream = std::move(own);
    });
    ASSERT_NE(sink, nullptr);
    EXPECT_TRUE(sink->bytes == body);
    EXPECT_LE(sink->writes, 6) << "receive-sized writes would be about 20";
    EXPECT_EQ(NextRequestLine(io), "GET /next HTTP/1.1");
  }
}

TEST(RequestReaderTest, ContinueIsSentOnlyWhenTheClientWaitsForIt) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
  {
    // The body comes only after the invitation.
    TScriptedIOHandler io;
    io.AddData(head).AddData("body");
    TIdHTTPRequestInfo request;
    ASSERT_EQ(ReadOne(io, request), 0);
    EXPECT_EQ(io.Written(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(BodyOf(request), "body");
  }
  {
    // The body came along at once: no invitation needed.
    TScriptedIOHandler io;
    io.AddData(head + "body");
    TIdHTTPRequestInfo request;
    ASSERT_EQ(ReadOne(io, request), 0);
    EXPECT_EQ(io.Written(), "");
  }
  {
    // Over the cap: refused without inviting or reading the body.
    TScriptedIOHandler io;
    io.AddData(head).AddData("body");
    TIdHTTPRequestInfo request;
    TIdHTTPRequestReadSettings settings;
    settings.MaximumContentLength = 3;
    EXPECT_EQ(ReadOne(io, request, settings), 413);
    EXPECT_EQ(io.Written(), "");
    EXPECT_EQ(io.StepsLeft(), 1u);
  }
  {
    // HTTP/1.0 knows no expectations.
    TScriptedIOHandler io;
    io.AddData("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n").AddData("body");
    TIdHTTPRequestInfo request;
    ASSERT_EQ(ReadOne(io, request), 0);
    EXPECT_EQ(io.Written(), "");
  }
}

// The same request, however the network cuts it, reads to the same record.
TEST(RequestReaderTest, ARequestSplitAtAnyByteReadsTheSame) {
  const std::string bytes =
      "\r\nPOST /p?q=1 HTTP/1.1\r\nHost: x\r\nCookie: a=1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;e=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n";
  const auto read = [](TScriptedIOHandler& io) {
    TIdHTTPRequestInfo request;
    EXPECT_EQ(ReadOne(io, request), 0);
    return request.RequestLine + "|" + BodyOf(request) + "|" + request.QueryText + "|" +
           std::to_string(request.Cookies.Count()) + "|" + NextRequestLine(io);
  };
  const std::string expected = "POST /p?q=1 HTTP/1.1|abcde|q=1|1|GET /next HTTP/1.1";
  for (std::size_t split = 1; split < bytes.size(); ++split) {
    TScriptedIOHandler io;
    io.AddData(bytes.substr(0, split)).AddData(bytes.substr(split) + kNext);
    EXPECT_EQ(read(io), expected) << "split at " << split;
  }
  TScriptedIOHandler bytewise;
  for (char c : bytes + kNext) bytewise.AddData(std::string(1, c));
  EXPECT_EQ(read(bytewise), expected);
}

// Whichever read or send of the connection fails, the failure itself comes out: never a crash, a
// refusal or a half-read request taken as whole.
TEST(RequestReaderTest, EachTransportOperationMayFail) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  int completed = 0;
  for (int operations = 0; operations < 12; ++operations) {
    TScriptedIOHandler io;
    io.AddData(head).AddData(body.substr(0, 5)).AddData(body.substr(5));
    io.FailAfter(operations, EIdSocketError(Id_WSAECONNRESET, "reset"));
    TIdHTTPRequestInfo request;
    try {
      ReadHTTPRequest(io, request, {});
      EXPECT_EQ(BodyOf(request), "abc");
      ++completed;
    } catch (const EIdSocketError& error) {
      EXPECT_EQ(error.LastError(), Id_WSAECONNRESET);
    }
  }
  EXPECT_GT(completed, 0);  // enough operations let the request through
}

TEST(RequestReaderTest, ClientClosingMidRequestEndsWithTheClose) {
  for (const std::string& bytes :
       {std::string(""), std::string("GET / HT"), std::string("GET / HTTP/1.1\r\nHost"),
        Post("Content-Length: 10\r\n", "short"), Post("Transfer-Encoding: chunked\r\n", "5\r\nab")}) {
    TScriptedIOHandler io;
    io.AddData(bytes).AddClose();
    TIdHTTPRequestInfo request;
    EXPECT_THROW(ReadHTTPRequest(io, request, {}), EIdConnClosedGracefully) << bytes;
  }
}

struct PersistenceCase {
  const char* version;
  const char* connection;  // nullptr: no Connection line
  bool persists;
};

TEST(RequestReaderTest, PersistenceFollowsVersionAndConnectionTokens) {
  const PersistenceCase cases[] = {
      {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Keep-Alive, CLOSE", false},
      {"HTTP/1.1", "upgrade", true},
      {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Upgrade, KEEP-ALIVE", true},
      {"HTTP/1.0", "keep-alive, close", false},
      {"HTTP/1.2", nullptr, true},
  };
  for (const PersistenceCase& c : cases) {
    TIdHTTPRequestInfo request;
    request.ProtocolVersion = c.version;
    if (c.connection != nullptr) request.RawLines.Add(std::string("Connection: ") + c.connection);
    EXPECT_EQ(RequestAllowsPersistence(request), c.persists)
        << c.version << " " << (c.connection ? c.connection : "(none)");
  }
}

}  // namespace
}  // namespace httpserver
