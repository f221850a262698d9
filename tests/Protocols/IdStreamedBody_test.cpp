#include "Protocols/IdStreamedBody.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdHTTPServer.h"
#include "core/IdTCPConnection.h"
#include "support/ScriptedIOHandler.h"

namespace httpserver {
namespace {

using testing::TScriptedIOHandler;

/// The chunks of a chunked body decoded; fails the test on a malformed one.
std::string Dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const std::size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) {
      ADD_FAILURE() << "no chunk size line";
      return out;
    }
    const std::size_t size = std::stoul(std::string(body.substr(0, lineEnd)), nullptr, 16);
    body.remove_prefix(lineEnd + 2);
    if (size == 0) {
      EXPECT_EQ(body, "\r\n") << "the last chunk ends the body";
      return out;
    }
    out += body.substr(0, size);
    EXPECT_EQ(body.substr(size, 2), "\r\n");
    body.remove_prefix(size + 2);
  }
}

/// A response as sent: its header block (without the empty line) and its body bytes.
struct TSent {
  std::string Header;
  std::string Body;
};
TSent Split(const std::string& sent) {
  const std::size_t end = sent.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of the header in " << sent;
    return {sent, {}};
  }
  return {sent.substr(0, end), sent.substr(end + 4)};
}

class StreamedBodyTest : public ::testing::Test {
 protected:
  StreamedBodyTest() {
    connection_.SetIOHandler(&io_);
    response_ = std::make_unique<TIdHTTPResponseInfo>(&connection_, &server_);
    response_->SetStatusCode(207);
    response_->ContentType = "application/xml";
  }

  /// Writes `pieces` pieces of `piece` bytes through a streamed body with a 100-byte threshold,
  /// then lets the request cycle send what is left, as it does after a handler.
  std::string Stream(bool chunked, int pieces, std::size_t piece) {
    TIdStreamedBody body(*response_, io_, chunked, 100);
    for (int i = 0; i < pieces; ++i) body.WriteString(std::string(piece, static_cast<char>('a' + i % 26)));
    body.Finish();
    if (!response_->HeaderSent()) response_->SendBody();
    return io_.Written();
  }
  static std::string Expected(int pieces, std::size_t piece) {
    std::string all;
    for (int i = 0; i < pieces; ++i) all += std::string(piece, static_cast<char>('a' + i % 26));
    return all;
  }

  TScriptedIOHandler io_;
  TIdHTTPServer server_;
  TIdTCPConnection connection_;
  std::unique_ptr<TIdHTTPResponseInfo> response_;
};

TEST_F(StreamedBodyTest, AShortBodyGoesOutWholeWithItsLength) {
  const auto [header, body] = Split(Stream(true, 3, 30));
  EXPECT_NE(header.find("Content-Length: 90"), std::string::npos) << header;
  EXPECT_EQ(header.find("Transfer-Encoding"), std::string::npos) << header;
  // A stream, not a generated page, also when it goes out whole: no page policy.
  EXPECT_EQ(header.find("Content-Security-Policy"), std::string::npos) << header;
  EXPECT_EQ(body, Expected(3, 30));
}

// Pieces smaller and larger than the threshold, and a length that ends between chunks.
TEST_F(StreamedBodyTest, ALongBodyGoesOutInChunksWhileItIsWritten) {
  for (const auto& [pieces, piece] : {std::pair{10, std::size_t{33}}, std::pair{3, std::size_t{250}}}) {
    io_.ClearWritten();
    response_ = std::make_unique<TIdHTTPResponseInfo>(&connection_, &server_);
    response_->SetStatusCode(207);
    const auto [header, body] = Split(Stream(true, pieces, piece));
    EXPECT_NE(header.find("Transfer-Encoding: chunked"), std::string::npos) << header;
    EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;
    EXPECT_EQ(header.find("Content-Security-Policy"), std::string::npos) << header;
    EXPECT_EQ(Dechunk(body), Expected(pieces, piece));
  }
}

TEST_F(StreamedBodyTest, AnHttp10ClientGetsTheBodyUntilTheConnectionCloses) {
  const auto [header, body] = Split(Stream(false, 5, 40));
  EXPECT_NE(header.find("Connection: close"), std::string::npos) << header;
  EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;
  EXPECT_EQ(header.find("Transfer-Encoding"), std::string::npos) << header;
  EXPECT_EQ(header.find("Content-Security-Policy"), std::string::npos) << header;
  EXPECT_TRUE(response_->CloseAfterResponse());
  EXPECT_EQ(body, Expected(5, 40));
}

TEST_F(StreamedBodyTest, IsWrittenOnceForwards) {
  TIdStreamedBody body(*response_, io_, true, 100);
  body.WriteString("abc");
  EXPECT_EQ(body.Position(), 3);
  char byte = 0;
  EXPECT_THROW(body.Read(&byte, 1), EStreamError);
  EXPECT_THROW(body.SetPosition(0), EStreamError);
  body.Finish();
  EXPECT_THROW(body.WriteString("more"), EStreamError);
}

}  // namespace
}  // namespace httpserver
