#include "Protocols/IdHTTPResponseInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "Protocols/IdHTTPServer.h"
#include "core/IdTCPConnection.h"
#include "support/ScriptedIOHandler.h"
#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

using testing::TScriptedIOHandler;

/// A response on a scripted connection; the server supplies the content type table.
class ResponseTest : public ::testing::Test {
 protected:
  ResponseTest() {
    connection_.SetIOHandler(&io_);
    response_ = std::make_unique<TIdHTTPResponseInfo>(&connection_, &server_);
    response_->SetCloseAfterResponse(true);
  }

  TIdHTTPResponseInfo& Response() { return *response_; }
  /// What was sent, with the Date line that ends every header block taken out (it is checked
  /// on its own).
  std::string Written() const {
    return std::regex_replace(io_.Written(), std::regex("Date: [^\r]*\r\n"), "");
  }

  TScriptedIOHandler io_;
  TIdHTTPServer server_;
  TIdTCPConnection connection_;
  std::unique_ptr<TIdHTTPResponseInfo> response_;
};

/// A stream that tells when it is destroyed.
class WatchedStream : public TMemoryStream {
 public:
  WatchedStream(std::string_view text, bool& destroyed) : TMemoryStream(text), destroyed_(destroyed) {}
  ~WatchedStream() override { destroyed_ = true; }

 private:
  bool& destroyed_;
};

TEST(HTTPStatusTextTest, TableAndUnknownCodes) {
  const std::pair<int, const char*> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-authoritative Information"},
      {302, "Moved Temporarily"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {405, "Method not allowed"},
      {413, "Request Entity To Long"},
      {414, "Request-URI Too Long. 256 Chars max"},
      {500, "Internal Server Error"},
      {504, "Gateway timeout"},
      {505, "HTTP version not supported"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {431, "Request Header Fields Too Large"},
      {101, "Unknown Response Code"},
      {300, "Unknown Response Code"},
      {307, "Unknown Response Code"},
      {402, "Unknown Response Code"},
      {-1, "Unknown Response Code"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(HTTPStatusText(code), text) << code;
}

TEST_F(ResponseTest, StartsAsOkHtmlWithTheServerText) {
  TIdHTTPResponseInfo fresh(&connection_, &server_);
  EXPECT_EQ(fresh.StatusCode(), 200);
  EXPECT_EQ(fresh.StatusText, "OK");
  EXPECT_EQ(fresh.ContentType, "text/html");
  EXPECT_EQ(fresh.Server, "HTTPServer/10.1.5");
  EXPECT_EQ(fresh.ContentLength(), -1);
  EXPECT_EQ(fresh.Connection, "");
  EXPECT_FALSE(fresh.HeaderSent());
}

TEST_F(ResponseTest, NotFoundForcesConnectionClose) {
  Response().SetCloseAfterResponse(false);
  EXPECT_EQ(Response().Connection, "keep-alive");
  Response().SetStatusCode(404);
  EXPECT_EQ(Response().StatusText, "Not Found");
  EXPECT_TRUE(Response().CloseAfterResponse());
  EXPECT_EQ(Response().Connection, "close");
}

TEST_F(ResponseTest, TextBodyGivesExactBytesWithTheHeaderInOneSend) {
  Response().BodyText = "abc";
  Response().SendBody();
  EXPECT_EQ(Written(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\nabc");
  ASSERT_GE(io_.Sends().size(), 1u);
  EXPECT_EQ(io_.Sends()[0].substr(io_.Sends()[0].size() - 4), "\r\n\r\n");
  EXPECT_TRUE(Response().BodyText.empty());
}

TEST_F(ResponseTest, HeaderLinesInOrderThenCookies) {
  // A local 08:49:37 in a zone one hour east of Greenwich is 07:49:37 GMT.
  test::TimeZoneGuard zone("CET-1");
  Response().Location = "/elsewhere";
  Response().SetStatusCode(302);
  Response().LastModified = EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0);
  Response().CustomHeaders().SetValueByName("X-Extra", "1");
  auto& cookie = Response().Cookies.AddServerCookie();
  cookie.CookieName = "IDHTTPSESSIONID";
  cookie.CookieValue = "abc";
  cookie.PathAttr = "/";
  auto& second = Response().Cookies.AddServerCookie();
  second.CookieName = "b";
  second.CookieValue = "2";
  Response().SendHeader();
  EXPECT_EQ(Written(),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Type: text/html\r\nX-Extra: 1\r\n"
            "Server: HTTPServer/10.1.5\r\nLocation: /elsewhere\r\n"
            "Last-Modified: Sun, 06 Nov 1994 07:49:37 GMT\r\n"
            "Set-Cookie: IDHTTPSESSIONID=abc; path=/\r\nSet-Cookie: b=2\r\n\r\n");
  // The Date line closes the block, unless the handler set a date of its own.
  EXPECT_TRUE(std::regex_search(io_.Written(), std::regex("Set-Cookie: b=2\r\nDate: [^\r]* GMT\r\n\r\n$")));
}

TEST_F(ResponseTest, ADateOfTheHandlerIsTheOnlyDateLine) {
  test::TimeZoneGuard zone("UTC0");
  Response().Date = EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6, 0);
  Response().SendHeader();
  EXPECT_EQ(io_.Written(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nDate: Sat, 03 Feb 2001 "
            "04:05:06 GMT\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n");
}

TEST_F(ResponseTest, AKeptConnectionGetsALengthEvenWithoutABody) {
  Response().SetCloseAfterResponse(false);
  Response().SendHeader();
  EXPECT_EQ(Written(),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n");
  // Statuses without content announce none.
  for (int code : {204, 304}) {
    io_.ClearWritten();
    TIdHTTPResponseInfo response(&connection_, &server_);
    response.SetCloseAfterResponse(false);
    response.SetStatusCode(code);
    response.SendBody();
    EXPECT_EQ(Written().find("Content-Length"), std::string::npos) << code;
    EXPECT_TRUE(Written().ends_with("\r\n\r\n")) << code;
  }
}

TEST_F(ResponseTest, ChunksOfTheCallerTakeThePlaceOfTheLengthAndOfThePagePolicy) {
  server_.SetGeneratedPagePolicy("default-src 'none'");
  Response().SetCloseAfterResponse(false);
  Response().ExtraHeaders.Add("Transfer-Encoding: chunked");
  EXPECT_FALSE(Response().GeneratedBody());
  Response().SendHeader();
  EXPECT_EQ(Written(),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
            "Server: HTTPServer/10.1.5\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST_F(ResponseTest, SecondSendHeaderRaisesAndWritesNothing) {
  Response().SendHeader();
  const std::string first = Written();
  try {
    Response().SendHeader();
    FAIL() << "no exception";
  } catch (const EIdHTTPHeaderAlreadyWritten& error) {
    EXPECT_STREQ(error.what(), "Header has already been written.");
  }
  EXPECT_EQ(Written(), first);
}

TEST_F(ResponseTest, NoContentHasNoLengthAndNoBody) {
  Response().SetStatusCode(204);
  Response().SendHeader();
  EXPECT_EQ(Written(),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n");
}

TEST_F(ResponseTest, BasicRealmWithoutContentSendsTheChallengePage) {
  Response().BasicRealm = "test";
  Response().SendBody();
  const std::string page = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";
  ASSERT_EQ(page.size(), 49u);
  EXPECT_EQ(
      Written(),
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n"
      "Server: HTTPServer/10.1.5\r\nWWW-Authenticate: Basic realm=\"test\"\r\n\r\n" +
          page);
}

TEST_F(ResponseTest, BasicRealmKeepsTheHandlersOwnPage) {
  Response().BasicRealm = "test";
  Response().BodyText = "denied";
  Response().SendBody();
  EXPECT_EQ(
      Written(),
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 6\r\n"
      "Server: HTTPServer/10.1.5\r\nWWW-Authenticate: Basic realm=\"test\"\r\n\r\ndenied");
}

TEST_F(ResponseTest, OwnedStreamIsSentWholeAndDestroyed) {
  bool destroyed = false;
  auto stream = std::make_unique<WatchedStream>("0123456789", destroyed);
  stream->SetPosition(5);
  Response().SetBodyStream(std::move(stream));
  Response().SendBody();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(Response().BodyStream(), nullptr);
  EXPECT_NE(Written().find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(Written().substr(Written().size() - 10), "0123456789");
}

TEST_F(ResponseTest, BorrowedStreamIsSentAndLeftToTheHandler) {
  bool destroyed = false;
  WatchedStream stream("0123456789", destroyed);
  Response().SetBodyStream(&stream);
  EXPECT_FALSE(Response().OwnsBodyStream());
  Response().SendBody();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(Response().BodyStream(), nullptr);
  EXPECT_EQ(Written().substr(Written().size() - 10), "0123456789");
}

TEST_F(ResponseTest, TextWinsOverStreamAndTheStreamIsReleased) {
  bool destroyed = false;
  Response().SetBodyStream(std::make_unique<WatchedStream>("streamed", destroyed));
  Response().BodyText = "text";
  Response().SendBody();
  EXPECT_TRUE(destroyed);
  EXPECT_NE(Written().find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(Written().find("streamed"), std::string::npos);
  EXPECT_EQ(Written().substr(Written().size() - 4), "text");
}

TEST_F(ResponseTest, HandlerLengthStaysAndSendBodyWithoutContentWritesTheStandardLine) {
  Response().SetStatusCode(403);
  Response().SendBody();
  EXPECT_EQ(Written(),
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n<HTML><BODY><B>403 Forbidden</B></BODY></HTML>\r\n");
}

class FileResponseTest : public ResponseTest {
 protected:
  FileResponseTest()
      : folder_(std::filesystem::temp_directory_path() /
                ("IdHTTPResponseInfo_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
  }
  ~FileResponseTest() override { std::filesystem::remove_all(folder_); }

  std::string MakeFile(const std::string& name, const std::string& contents) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(FileResponseTest, SendsTheWholeFileWithItsLength) {
  const std::string path = MakeFile("a.txt", "hello");
  Response().ContentType.clear();  // ask the table
  EXPECT_EQ(Response().SendFileResponse(nullptr, path), 5);
  EXPECT_EQ(Written(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\nhello");
  EXPECT_TRUE(Response().HeaderSent());
}

TEST_F(FileResponseTest, ASmallFileLeavesWithItsHeaderInOneSendALargeOneAfterIt) {
  struct Case {
    std::size_t size;
    std::size_t sends;  // the header's send included
  };
  for (const Case& c : {Case{1024, 1}, Case{64 * 1024, 1}, Case{64 * 1024 + 1, 2}}) {
    SCOPED_TRACE(c.size);
    io_.ClearWritten();
    TIdHTTPResponseInfo response(&connection_, &server_);
    const std::string body(c.size, 'b');
    EXPECT_EQ(response.SendFileResponse(nullptr, MakeFile("f.bin", body)), static_cast<std::int64_t>(c.size));
    ASSERT_GE(io_.Sends().size(), c.sends);
    if (c.sends == 1) {
      EXPECT_EQ(io_.Sends().size(), 1u);
    }
    EXPECT_TRUE(io_.Sends()[0].starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(Written().ends_with("\r\n\r\n" + body));
  }
}

TEST_F(FileResponseTest, RangesOfAnOpenFile) {
  std::string contents;
  for (int i = 0; i < 100000; ++i) contents += static_cast<char>('a' + i % 26);
  const std::string path = MakeFile("r.txt", contents);
  {
    // One range: 206 with its Content-Range after the cookies, and just those bytes.
    TFileStream file(path, TFileStream::Mode::ReadDenyWrite);
    TIdHTTPResponseInfo response(&connection_, &server_);
    response.SetCloseAfterResponse(true);
    response.ContentType = "text/plain";
    TIdServerCookie& cookie = response.Cookies.AddServerCookie();
    cookie.CookieName = "c";
    cookie.CookieValue = "1";
    const TIdByteRange range{10, 19};
    EXPECT_EQ(response.SendFileRangesResponse(nullptr, file, std::span(&range, 1)), 10);
    EXPECT_EQ(Written(),
              "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 10\r\nServer: HTTPServer/10.1.5\r\nSet-Cookie: c=1\r\n"
              "Content-Range: bytes 10-19/100000\r\n\r\n" +
                  contents.substr(10, 10));
  }
  for (const std::int64_t last : {std::int64_t{99}, std::int64_t{99999}}) {
    // Several ranges: a multipart body whose parts carry the file's type and their ranges, small
    // or large enough to follow the header from the file.
    io_.ClearWritten();
    TFileStream file(path, TFileStream::Mode::ReadDenyWrite);
    TIdHTTPResponseInfo response(&connection_, &server_);
    response.SetCloseAfterResponse(true);
    response.ContentType = "text/plain";
    const std::vector<TIdByteRange> ranges = {{50, last}, {0, 4}};
    const std::int64_t sent = response.SendFileRangesResponse(nullptr, file, ranges);
    const std::string written = Written();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        written, match, std::regex("Content-Type: multipart/byteranges; boundary=([0-9A-Za-z]+)\r\n")))
        << written.substr(0, 300);
    const std::string boundary = match[1].str();
    const std::string body = written.substr(written.find("\r\n\r\n") + 4);
    EXPECT_EQ(static_cast<std::int64_t>(body.size()), sent);
    EXPECT_NE(written.find("Content-Length: " + std::to_string(sent) + "\r\n"), std::string::npos);
    EXPECT_EQ(body, "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 50-" +
                        std::to_string(last) + "/100000\r\n\r\n" + contents.substr(50, last - 49) + "\r\n--" +
                        boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-4/100000\r\n\r\n" +
                        contents.substr(0, 5) + "\r\n--" + boundary + "--\r\n");
  }
  {
    // HEAD: the same header, no body.
    io_.ClearWritten();
    TFileStream file(path, TFileStream::Mode::ReadDenyWrite);
    TIdHTTPResponseInfo response(&connection_, &server_);
    response.HeadRequest = true;
    const TIdByteRange range{0, 99};
    EXPECT_EQ(response.SendFileRangesResponse(nullptr, file, std::span(&range, 1)), 0);
    EXPECT_TRUE(Written().ends_with("Content-Range: bytes 0-99/100000\r\n\r\n")) << Written();
    EXPECT_NE(Written().find("Content-Length: 100\r\n"), std::string::npos);
  }
}

TEST_F(FileResponseTest, EmptyFileGivesLengthZeroAndNoBody) {
  const std::string path = MakeFile("empty.html", "");
  EXPECT_EQ(Response().SendFileResponse(nullptr, path), 0);
  EXPECT_EQ(Written(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n");
}

TEST_F(FileResponseTest, MissingFileOrFolderRaisesBeforeTheHeader) {
  EXPECT_THROW(Response().SendFileResponse(nullptr, (folder_ / "missing").string()), EFOpenError);
  EXPECT_THROW(Response().SendFileResponse(nullptr, folder_.string()), Exception);
  EXPECT_FALSE(Response().HeaderSent());
  EXPECT_EQ(Written(), "");
}

}  // namespace
}  // namespace httpserver
