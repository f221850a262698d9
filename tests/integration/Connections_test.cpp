// The headless commands of the connections view: `connections`, `disconnect IP:PORT` and
// `rate TOTAL PERCONN`, against slow downloads over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/HeadlessServer.h"
#include "support/WaitUntil.h"

namespace httpserver::testing {
namespace {

// 8 MiB, or 8388608 bytes. The rate limits in the tests are chosen against this size, and the row
// patterns expect it to be shown as "8.0 MiB", so change them together.
constexpr std::size_t kBigSize = 8 * 1024 * 1024;

/// A download of /big.bin on a thread of its own, timed until the server closes.
class Download {
 public:
  // The thread starts in the constructor body, when all members are already initialised, so the
  // lambda can reach them through `this`.
  explicit Download(int port) : client_(port) {
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      client_.Send("GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n");
      bool closed = false;
      bytes_ = client_.ReadToClose(closed, 60s).size();
      seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Stored last on purpose: the atomic store publishes the plain fields `bytes_` and
      // `seconds_`, so a test that has seen Done() return true can read both without a data race.
      done_ = true;
    });
  }
  // Waits for the read to end. The tests declare the download after the server, so it is destroyed
  // first and joins while the server still exists, even when an ASSERT leaves the test early.
  ~Download() { thread_.join(); }
  int LocalPort() const { return client_.LocalPort(); }
  bool Done() const { return done_; }
  // Counts everything received, response header included. Like Seconds(), it is valid only once
  // Done() is true.
  std::size_t Bytes() const { return bytes_; }
  double Seconds() const { return seconds_; }

 private:
  RawClient client_;
  std::atomic<bool> done_{false};
  std::size_t bytes_ = 0;
  double seconds_ = 0;
  std::thread thread_;
};

class ConnectionsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.Write("www/big.bin", std::string(kBigSize, 'b'));
    home_.Write("www/index.html", "index");
  }
  // `limits` is extra configuration text, one KEY=value line per limit. The check is an EXPECT
  // because ASSERT macros cannot be used in a function that returns a value, so the caller gets
  // the server even if it is not listening.
  std::unique_ptr<HeadlessServer> Start(const std::string& limits) {
    home_.WriteConfig(std::to_string(port_), "www", limits);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::vector<std::string>{});
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  /// Asks for the table until a row of `peer` shows `pattern` (after the peer); the row, or empty.
  static std::optional<std::string> WaitForRow(HeadlessServer& server, const std::string& peer,
                                               const std::string& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Taken before the command, so that rows left from an earlier table cannot match.
      const std::size_t from = server.LineCount();
      server.Command("connections");
      // The summary line marks the table as printed, which is why the row is then looked up with
      // no waiting time.
      if (!server.WaitForLine("^Live connections: \\d+$", 5s, from)) return std::nullopt;
      // `peer` goes into the expression unescaped, so callers must pass it with its dots already
      // escaped.
      const auto row = server.WaitForLine("^" + peer + " .*" + pattern, 0ms, from);
      if (row) return row;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  TempHome home_;
  int port_ = 0;
};

TEST_F(ConnectionsCommands, TableShowsADownloadAndDisconnectEndsIt) {
  auto server = Start("MAXRATEPERCONNECTION=1048576\n");  // eight seconds for the file
  Download download(port_);
  // Escaped for use in patterns; the disconnect command below takes the plain address instead.
  const std::string peer = "127\\.0\\.0\\.1:" + std::to_string(download.LocalPort());
  const auto row = WaitForRow(*server, peer,
                              "GET /big\\.bin HTTP/1\\.0 +[0-9.]+ [KM]iB of 8\\.0 MiB +[0-9.]+ "
                              "[KM]iB/s +0:\\d\\d$");
  ASSERT_TRUE(row) << server->Stderr();
  EXPECT_NE(row->find(" plain "), std::string::npos) << *row;
  EXPECT_TRUE(server->WaitForLine("^Peer +Security +User +Session +Request +Sent +Received +Speed +Connected$"));

  server->Command("disconnect 127.0.0.1:" + std::to_string(download.LocalPort()));
  EXPECT_TRUE(server->WaitForLine("^Disconnected " + peer + " by the operator$"));
  ASSERT_TRUE(WaitUntil([&] { return download.Done(); }));
  // Even with the header counted, fewer bytes than the file holds shows that the transfer was cut
  // short.
  EXPECT_LT(download.Bytes(), kBigSize);
  // The client may see the close before the server drops the connection from its table, so the
  // table is asked for again until it is empty.
  ASSERT_TRUE(WaitUntil([&] {
    const std::size_t from = server->LineCount();
    server->Command("connections");
    return server->WaitForLine("^Live connections: 0$", 2s, from).has_value();
  }));

  // A peer that is gone, and words that are no peer, are told on standard error.
  server->Command("disconnect 127.0.0.1:" + std::to_string(download.LocalPort()));
  server->Command("disconnect nonsense");
  server->Command("quit");
  // Standard error is searched after the exit, when the server can add nothing more to it.
  EXPECT_EQ(server->WaitExit(), 0);
  EXPECT_NE(server->Stderr().find("No live connection from 127.0.0.1:"), std::string::npos)
      << server->Stderr();
  EXPECT_NE(server->Stderr().find("disconnect needs IP:PORT"), std::string::npos) << server->Stderr();
}

TEST_F(ConnectionsCommands, RateCommandLiftsTheLimitOfARunningDownload) {
  auto server = Start("MAXRATE=524288\n");  // sixteen seconds for the file
  Download download(port_);
  const std::string peer = "127\\.0\\.0\\.1:" + std::to_string(download.LocalPort());
  // The row proves that the download is running under the old limit before the limit is lifted.
  ASSERT_TRUE(WaitForRow(*server, peer, " of 8\\.0 MiB"));
  server->Command("rate 0 0");
  EXPECT_TRUE(server->WaitForLine(
      "^Bandwidth limits: 0 bytes/s in all, 0 bytes/s per connection \\(0: unlimited\\)$"));
  ASSERT_TRUE(WaitUntil([&] { return download.Done(); }));
  EXPECT_GT(download.Bytes(), kBigSize);  // the header and the whole file
  // At 524288 bytes/s the 8388608 bytes would need 16 seconds, so finishing in under 8 shows that
  // the new limit reached a transfer already under way.
  EXPECT_LT(download.Seconds(), 8.0);

  // One number is too few and a negative one is no byte count; the valid command after them must
  // still take effect.
  server->Command("rate 100");
  server->Command("rate -1 5");
  server->Command("rate 2097152 65536");
  EXPECT_TRUE(server->WaitForLine("^Bandwidth limits: 2097152 bytes/s in all, 65536 bytes/s per connection"));
  server->Command("quit");
  EXPECT_EQ(server->WaitExit(), 0);
  EXPECT_NE(server->Stderr().find("rate needs two byte counts"), std::string::npos) << server->Stderr();
}

TEST_F(ConnectionsCommands, LoopbackOnlyServerHasNoUrlForOtherDevices) {
  home_.WriteConfig(std::to_string(port_));
  HeadlessServer server(home_.Path(), {"--qr"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  server.Command("quit");
  EXPECT_EQ(server.WaitExit(), 0);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  for (const std::string& line : server.Lines()) EXPECT_EQ(line.rfind("Reachable at ", 0), std::string::npos);
  EXPECT_NE(server.Stderr().find("no address but loopback to show as a QR code"), std::string::npos);
}

}  // namespace
}  // namespace httpserver::testing
