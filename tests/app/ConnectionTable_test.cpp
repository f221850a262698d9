// The texts of the connections table: cells, byte counts, durations and the aligned table.
#include "app/ConnectionTable.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

// Fills connection records by hand and compares the texts made from them, character by character.
// The first test asks for single cells of a busy connection and then of an idle one, which it
// changes step by step. The second checks byte counts on their own and then a whole table, so a
// change in wording or column width shows up here.
TEST(ConnectionTableTest, CellsOfABusyTlsConnectionAndOfAnIdleOne) {
  TIdConnectionInfo busy;
  busy.PeerIP = "192.0.2.7";
  busy.PeerPort = 51000;
  busy.Secure = true;
  busy.TlsProtocol = "TLSv1.3";
  busy.TlsCipher = "TLS_AES_256_GCM_SHA384";
  busy.UserName = "ann";
  busy.SessionID = "ABC";
  busy.RequestLine = "GET /a\x1b[2Jb HTTP/1.1";  // a client's bytes, escaped for the screen
  busy.ResponseSent = 3 * 1024 * 1024 / 2;
  busy.ResponseTotal = 8 * 1024 * 1024;
  busy.RequestReceived = 700;
  busy.RequestTotal = 2048;
  busy.BytesPerSecond = 2 * 1024 * 1024;
  // 3725.9 seconds are 1 hour, 2 minutes and 5 seconds. The fraction is cut off, not rounded up,
  // which gives 1:02:05.
  busy.SecondsConnected = 3725.9;
  const std::pair<TConnectionColumn, std::string> expected[] = {
      {TConnectionColumn::Peer, "192.0.2.7:51000"},
      {TConnectionColumn::Security, "TLSv1.3 TLS_AES_256_GCM_SHA384"},
      {TConnectionColumn::User, "ann"},
      {TConnectionColumn::Session, "ABC"},
      {TConnectionColumn::Request, "GET /a\\x1B[2Jb HTTP/1.1"},
      {TConnectionColumn::Sent, "1.5 MiB of 8.0 MiB"},
      {TConnectionColumn::Received, "700 B of 2.0 KiB"},
      {TConnectionColumn::Speed, "2.0 MiB/s"},
      {TConnectionColumn::Connected, "1:02:05"},
  };
  for (const auto& [column, text] : expected) EXPECT_EQ(ConnectionCellText(busy, column), text);

  TIdConnectionInfo idle;
  idle.PeerIP = "::1";
  idle.PeerPort = 4000;
  idle.SecondsConnected = 65;
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Peer), "::1:4000");
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Security), "plain");
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Request), "idle");
  // With nothing sent and no total the cell stays empty, whereas a speed of zero is still written
  // as 0 B/s.
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Sent), "");
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Received), "");
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Speed), "0 B/s");
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Connected), "1:05");
  idle.Secure = true;  // before the cipher is known
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Security), "TLS");
  idle.ResponseSent = 700;  // a response without a length
  EXPECT_EQ(ConnectionCellText(idle, TConnectionColumn::Sent), "700 B");
}

TEST(ConnectionTableTest, ByteCountsAndTheAlignedTable) {
  EXPECT_EQ(ByteCountText(0), "0 B");
  EXPECT_EQ(ByteCountText(1023), "1023 B");
  EXPECT_EQ(ByteCountText(1024), "1.0 KiB");
  // The LL suffix keeps the product out of int, which 5 GiB would overflow where int has 32 bits.
  EXPECT_EQ(ByteCountText(5LL * 1024 * 1024 * 1024), "5.0 GiB");

  TIdConnectionInfo info;
  info.PeerIP = "127.0.0.1";
  info.PeerPort = 40000;
  const std::vector<std::string> lines = ConnectionTableLines({info});
  ASSERT_EQ(lines.size(), 2u);
  // Each column is as wide as its longest text, heading included, plus two blanks. The peer has 15
  // characters, so Security starts after 17.
  EXPECT_EQ(lines[0], "Peer             Security  User  Session  Request  Sent  Received  Speed  Connected");
  EXPECT_EQ(lines[1], "127.0.0.1:40000  plain                    idle                     0 B/s  0:00");
  // Without connections the heading line remains.
  EXPECT_EQ(ConnectionTableLines({}).size(), 1u);
}

}  // namespace
}  // namespace httpserver
