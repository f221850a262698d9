// The status record of a connection: request and response progress, speed over two seconds, ids.
#include "core/IdConnectionStatus.h"

#include <gtest/gtest.h>

#include <chrono>

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = TIdConnectionStatus::Clock;

TEST(IdConnectionStatusTest, RequestAndResponseProgressUntilIdleAgain) {
  // Each time is passed in as an offset from this one point, so the results do not depend on how
  // fast the test runs.
  const Clock::time_point start = Clock::now();
  TIdConnectionStatus status(start);
  status.SetPeer("127.0.0.1", 40000);
  TIdConnectionInfo info = status.Snapshot(start);
  EXPECT_EQ(info.RequestLine, "");
  // -1 means that no response body is under way, as distinct from a body of which 0 bytes have
  // been sent.
  EXPECT_EQ(info.ResponseSent, -1);
  EXPECT_EQ(info.ResponseTotal, -1);

  status.BeginRequest("GET /big HTTP/1.1");
  status.CountSent(100, start);  // the header went out alone
  // The second argument is the number of header bytes still to leave. The header is already out,
  // so the next 400 bytes are all body, while BytesSent counts 100 + 400 = 500.
  status.BeginResponseBody(1000, 0);
  status.CountSent(400, start + 100ms);
  info = status.Snapshot(start + 100ms);
  EXPECT_EQ(info.RequestLine, "GET /big HTTP/1.1");
  EXPECT_EQ(info.ResponseSent, 400);
  EXPECT_EQ(info.ResponseTotal, 1000);
  EXPECT_EQ(info.BytesSent, 500);
  EXPECT_EQ(info.PeerIP, "127.0.0.1");
  EXPECT_EQ(info.PeerPort, 40000);

  status.EndRequest();
  info = status.Snapshot(start + 200ms);
  EXPECT_EQ(info.RequestLine, "");
  EXPECT_EQ(info.ResponseSent, -1);
  // Ending the request clears its progress but not the connection's own total.
  EXPECT_EQ(info.BytesSent, 500);
}

TEST(IdConnectionStatusTest, HeaderStillBufferedIsNotCountedAsBody) {
  const Clock::time_point start = Clock::now();
  TIdConnectionStatus status(start);
  status.BeginRequest("GET /small HTTP/1.1");
  // Header (120 bytes) and body (30 bytes) leave the write buffer together; without a length the
  // count runs on.
  status.BeginResponseBody(30, 120);
  // The first 120 bytes are taken off as header: 150 - 120 = 30 bytes of body.
  status.CountSent(150, start);
  EXPECT_EQ(status.Snapshot(start).ResponseSent, 30);
  status.BeginRequest("GET /stream HTTP/1.1");
  status.BeginResponseBody(-1, 0);
  status.CountSent(5000, start);
  const TIdConnectionInfo info = status.Snapshot(start);
  EXPECT_EQ(info.ResponseSent, 5000);
  EXPECT_EQ(info.ResponseTotal, -1);
}

TEST(IdConnectionStatusTest, SpeedIsAveragedOverTheLastTwoSeconds) {
  const Clock::time_point start = Clock::now();
  TIdConnectionStatus status(start);
  // 1000 bytes every 100 ms for 5 s: 10000 bytes a second.
  for (int tick = 0; tick < 50; ++tick) status.CountSent(1000, start + tick * 100ms);
  // The window holds about 20 sends of 1000 bytes: 20000 / 2 s = 10000. The tolerance allows for
  // two sends more or less at the edges of the window.
  EXPECT_NEAR(status.Snapshot(start + 5s).BytesPerSecond, 10000, 1000);
  // Young connections are measured over their age.
  TIdConnectionStatus young(start);
  young.CountSent(5000, start + 100ms);
  // 5000 bytes over an age of half a second give 10000; divided by the full two seconds they would
  // give 2500.
  EXPECT_NEAR(young.Snapshot(start + 500ms).BytesPerSecond, 10000, 1);
  // Three quiet seconds later nothing is left in the window.
  EXPECT_EQ(status.Snapshot(start + 8s).BytesPerSecond, 0);
  EXPECT_NEAR(status.Snapshot(start + 8s).SecondsConnected, 8.0, 1e-6);
}

TEST(IdConnectionStatusTest, AnUploadShowsItsProgressAndPace) {
  const Clock::time_point start = Clock::now();
  TIdConnectionStatus status(start);
  status.BeginRequest("PUT /inbox/a.bin HTTP/1.1");
  // The request line alone starts no upload; progress counts from BeginRequestBody on.
  EXPECT_EQ(status.Snapshot(start).RequestReceived, -1);
  status.BeginRequestBody(4000);
  for (int tick = 0; tick < 3; ++tick) status.CountReceived(1000, start + tick * 100ms);
  TIdConnectionInfo info = status.Snapshot(start + 500ms);
  EXPECT_EQ(info.RequestReceived, 3000);
  EXPECT_EQ(info.RequestTotal, 4000);
  // Received bytes count for the speed as sent ones do: 3000 / 0.5 s = 6000.
  EXPECT_NEAR(info.BytesPerSecond, 6000, 1);
  EXPECT_EQ(info.BytesSent, 0);
  status.EndRequest();
  info = status.Snapshot(start + 600ms);
  EXPECT_EQ(info.RequestReceived, -1);
  EXPECT_EQ(info.RequestTotal, -1);
}

TEST(IdConnectionStatusTest, EveryRecordHasItsOwnId) {
  TIdConnectionStatus first;
  TIdConnectionStatus second;
  EXPECT_NE(first.Id(), second.Id());
  // The snapshot carries the id so that its reader can name the connection later, as the server's
  // CloseConnectionById needs.
  EXPECT_EQ(first.Snapshot().Id, first.Id());
}

}  // namespace
}  // namespace httpserver
