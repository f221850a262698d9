// The optional limits of [SERVER] in IP_A.INI as the HTTP server takes them over.
#include "app/ServerLimits.h"

#include <gtest/gtest.h>

#include "Protocols/IdHTTPServer.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"

namespace httpserver {
namespace {

// An INI text and the values the server must hold after it has been applied.
struct LimitsCase {
  const char* ini;
  int readTimeout;
  int maxConnections;
  std::int64_t maxContentLength;
};

class ServerLimitsTest : public ::testing::TestWithParam<LimitsCase> {};

// Sets odd values first and then applies the text, so a key that is missing or empty has to write
// the default back instead of leaving the setting alone.
TEST_P(ServerLimitsTest, KeysSetTheServerAndMissingKeysRestoreItsDefaults) {
  const LimitsCase& c = GetParam();
  TIdHTTPServer server;
  // Values left by an earlier start must not survive a start whose file lacks the keys.
  server.SetRequestReadTimeout(std::chrono::milliseconds(1));
  server.SetMaxConnections(1);
  server.SetMaximumContentLength(1);
  ApplyServerLimits(TIniFile::FromText(c.ini), server);
  EXPECT_EQ(server.RequestReadTimeout().SettingMilliseconds(), c.readTimeout) << c.ini;
  EXPECT_EQ(server.MaxConnections(), c.maxConnections) << c.ini;
  EXPECT_EQ(server.MaximumContentLength(), c.maxContentLength) << c.ini;
}

// The cap that applies when the file names none; taken from the server class so that the test
// follows a change there.
constexpr std::int64_t kDefaultCap = TIdCustomHTTPServer::kDefaultMaximumContentLength;

// 8589934592 is 2 to the power of 33 and shows that the length is not cut to 32 bits. An explicit
// 0 is kept as 0 and does not mean the default, -1 connections is passed on unchanged, and a key
// in another section is ignored.
INSTANTIATE_TEST_SUITE_P(
    Files, ServerLimitsTest,
    ::testing::Values(LimitsCase{"", 0, 0, kDefaultCap},
                      LimitsCase{"[SERVER]\nPORT=80\nREADTIMEOUT=\n", 0, 0, kDefaultCap},
                      LimitsCase{
                          "[server]\nReadTimeout=30000\nMaxConnections=200\nMaxContentLength=1048576\n",
                          30000, 200, 1048576},
                      LimitsCase{"[SERVER]\nMAXCONTENTLENGTH=8589934592\n", 0, 0, 8589934592LL},
                      LimitsCase{"[SERVER]\nMAXCONTENTLENGTH=0\nMAXCONNECTIONS=-1\n", 0, -1, 0},
                      LimitsCase{"[CERT]\nREADTIMEOUT=5\n", 0, 0, kDefaultCap}));

// A missing or empty key gives 15000 milliseconds. Zero and negative values switch keep-alive off
// and leave a timeout of 0, so -5 is not stored as it stands.
TEST(ServerLimits, KeepAliveIsOnFor15SecondsUnlessTheKeySaysOtherwise) {
  const struct {
    const char* ini;
    bool keepAlive;
    int timeout;
  } cases[] = {
      {"", true, 15000},
      {"[SERVER]\nKEEPALIVETIMEOUT=\n", true, 15000},
      {"[SERVER]\nKeepAliveTimeout=2500\n", true, 2500},
      {"[SERVER]\nKEEPALIVETIMEOUT=0\n", false, 0},
      {"[SERVER]\nKEEPALIVETIMEOUT=-5\n", false, 0},
  };
  for (const auto& c : cases) {
    TIdHTTPServer server;
    ApplyServerLimits(TIniFile::FromText(c.ini), server);
    EXPECT_EQ(server.KeepAlive(), c.keepAlive) << c.ini;
    EXPECT_EQ(server.KeepAliveTimeout().SettingMilliseconds(), c.timeout) << c.ini;
  }
  TIdHTTPServer server;
  // The unit is not part of the value: "15s" has to fail and must not be read as 15.
  EXPECT_THROW(ApplyServerLimits(TIniFile::FromText("[SERVER]\nKEEPALIVETIMEOUT=15s\n"), server),
               EConvertError);
}

// Zero means no limit, and a negative rate is turned into 0. The two keys are independent, so
// setting one leaves the other at 0.
TEST(ServerLimits, BandwidthLimitsAreOffUnlessTheKeysSetThem) {
  const struct {
    const char* ini;
    std::int64_t maxRate;
    std::int64_t maxRatePerConnection;
  } cases[] = {
      {"", 0, 0},
      {"[SERVER]\nMAXRATE=2097152\nMAXRATEPERCONNECTION=\n", 2097152, 0},
      {"[server]\nMaxRate=0\nMaxRatePerConnection=65536\n", 0, 65536},
      {"[SERVER]\nMAXRATE=-1\nMAXRATEPERCONNECTION=8589934592\n", 0, 8589934592LL},
  };
  for (const auto& c : cases) {
    TIdHTTPServer server;
    // Values of 1 would show up in the result if a missing key left the old limit in place.
    server.SetMaxRate(1);  // left by an earlier start
    server.SetMaxRatePerConnection(1);
    ApplyServerLimits(TIniFile::FromText(c.ini), server);
    EXPECT_EQ(server.MaxRate(), c.maxRate) << c.ini;
    EXPECT_EQ(server.MaxRatePerConnection(), c.maxRatePerConnection) << c.ini;
  }
}

// The three deadlines have defaults of their own, so a missing or empty key does not switch one
// off; that takes an explicit 0 or a negative value, which is stored as 0.
TEST(ServerLimits, DeadlinesAreOnByDefaultAndZeroTurnsEachOff) {
  const struct {
    const char* ini;
    std::int64_t header, body, send;  // milliseconds, 0: none
  } cases[] = {
      {"", 30000, 60000, 60000},
      {"[SERVER]\nHEADERTIMEOUT=\nBODYTIMEOUT=\nSENDTIMEOUT=\n", 30000, 60000, 60000},
      {"[SERVER]\nHeaderTimeout=5000\nBodyTimeout=7000\nSendTimeout=9000\n", 5000, 7000, 9000},
      {"[SERVER]\nHEADERTIMEOUT=0\nBODYTIMEOUT=-1\nSENDTIMEOUT=0\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    TIdHTTPServer server;
    server.SetHeaderTimeout(std::chrono::milliseconds(1));  // left by an earlier start
    ApplyServerLimits(TIniFile::FromText(c.ini), server);
    EXPECT_EQ(server.HeaderTimeout().SettingMilliseconds(), c.header) << c.ini;
    EXPECT_EQ(server.BodyTimeout().SettingMilliseconds(), c.body) << c.ini;
    EXPECT_EQ(server.SendTimeout().SettingMilliseconds(), c.send) << c.ini;
  }
}

// A value must be an integer as a whole: a unit, a fraction or a word makes the call throw, and
// the number in front is not used. A new server for each text keeps the cases apart.
TEST(ServerLimits, AValueThatIsNotAnIntegerFailsWithTheConversionError) {
  for (const char* ini :
       {"[SERVER]\nREADTIMEOUT=30s\n", "[SERVER]\nMAXCONNECTIONS=many\n", "[SERVER]\nHEADERTIMEOUT=30s\n",
        "[SERVER]\nBODYTIMEOUT=1.5\n", "[SERVER]\nSENDTIMEOUT=never\n", "[SERVER]\nMAXCONTENTLENGTH=1M\n",
        "[SERVER]\nMAXRATE=2M\n"}) {
    TIdHTTPServer server;
    EXPECT_THROW(ApplyServerLimits(TIniFile::FromText(ini), server), EConvertError) << ini;
  }
  TIdHTTPServer server;
  try {
    ApplyServerLimits(TIniFile::FromText("[SERVER]\nMAXCONTENTLENGTH=1M\n"), server);
  } catch (const EConvertError& error) {
    // The message quotes the value as it was written, without the name of its key.
    EXPECT_STREQ(error.what(), "'1M' is not a valid integer value");
  }
}

}  // namespace
}  // namespace httpserver
