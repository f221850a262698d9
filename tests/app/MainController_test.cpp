/*
 * Drives the main window's controller through its fields and event handlers, then checks those
 * fields, the log lines and the HTTP server behind it. Successful starts bind real loopback
 * sockets, with ports and web roots read from a configuration file in a temporary home.
 * acActivateExecute is a toggle: it starts a stopped server and stops a running one, so a test has
 * to know the state before each call. The log stays off until a start gets far enough to switch it
 * on, so tests that expect lines without a start switch it on themselves.
 */
#include "app/MainController.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "Protocols/IdHTTPSession.h"
#include "support/TempHome.h"
#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

using testing::FreeLoopbackPort;
using testing::TempHome;

// A TDateTime counts days, with the time of day as the fraction, so the two parts are simply
// added: At(6, 12, 0, 0) is the day number of 6 May plus 0.5.
TDateTime At(int day, int hour, int minute, int second) {
  return EncodeDate(2024, 5, day) + EncodeTime(hour, minute, second, 0);
}

/// A controller on a temporary home in the C locale and UTC, with a clock the test sets.
class MainControllerTest : public ::testing::Test {
 protected:
  // The zone is a member, so it is already in force when this body runs. The C locale fixes the
  // shape of the dates the tests expect, such as 05/06/24.
  MainControllerTest() : zone_("UTC") {
    std::setlocale(LC_TIME, "C");
    controller_.FormCreate();
  }
  // Writes the configuration that the next start reads. The folder named by webRoot is not
  // created, so a name like "missing" makes that start fail.
  void WriteConfig(const std::string& port, const std::string& webRoot = "www") {
    home_.WriteConfig(port, webRoot);
  }
  std::vector<std::string> Lines() const { return controller_.Log().Lines(); }

  // Members are built in this order and destroyed in reverse. The controller takes the path of
  // home_, so it has to be declared after it and is gone before the folder is.
  test::TimeZoneGuard zone_;
  TempHome home_;
  TDateTime now_ = At(6, 10, 0, 0);
  // The clock reads now_ through this at each call, so a test moves time by assigning now_ instead
  // of waiting.
  TMainController controller_{home_.Path().string(), true, [this] { return now_; }};
};

// FormCreate alone must give these values: no start has run and no configuration has been written.
TEST_F(MainControllerTest, CreatedWindowState) {
  EXPECT_FALSE(controller_.acActivateChecked());
  EXPECT_EQ(controller_.edPort.Text(), "80");
  EXPECT_FALSE(controller_.edPort.ReadOnly());  // editable while stopped
  EXPECT_EQ(controller_.edRoot.Text(), "c:\\");
  EXPECT_TRUE(controller_.cbEnableLog.Checked());
  EXPECT_FALSE(controller_.cbAuthentication.Checked() || controller_.cbManageSessions.Checked() ||
               controller_.cbSSL.Checked() || controller_.cbtimeron.Checked() ||
               controller_.cbsslMode.Checked());
  EXPECT_EQ(controller_.StatusBarText(), "server inactive");
  // The tick in cbEnableLog has not reached the log yet; a start carries it over.
  EXPECT_FALSE(controller_.Log().LogEnabled());
  ASSERT_NE(controller_.FileTypeTable(), nullptr);
  EXPECT_EQ(controller_.HomeFolderPath(), home_.Path().string() + "/");
  EXPECT_TRUE(controller_.HTTPServer().AutoStartSession());
  EXPECT_EQ(controller_.HTTPServer().SessionTimeOut(), 1200000);
}

// SetEdPortText applies the change rule at once and keeps just the digits, so "8a0" becomes "80".
// An empty field is accepted while typing and turns into "80" when the field is left.
TEST_F(MainControllerTest, PortFieldRules) {
  controller_.SetEdPortText("8a0");
  EXPECT_EQ(controller_.edPort.Text(), "80");
  controller_.SetEdPortText("");
  controller_.edPortExit();
  EXPECT_EQ(controller_.edPort.Text(), "80");
  controller_.SetEdPortText("   ");
  EXPECT_EQ(controller_.edPort.Text(), "");  // the change rule drops the blanks first
  controller_.edPortExit();
  EXPECT_EQ(controller_.edPort.Text(), "80");
  char key = 'x';
  // The handler refuses a key by setting it to zero through the reference, which leaves the caller
  // nothing to insert.
  controller_.edPortKeyPress(key);
  EXPECT_EQ(key, '\0');
}

// The web root is checked before the log is switched on, so the failure of a first start shows in
// LastActivateFailure while the log stays empty. Once an earlier start has switched the log on,
// the same failure does get a line.
TEST_F(MainControllerTest, NothingIsLoggedBeforeTheFirstStart) {
  controller_.cbSSL.SetChecked(true);
  controller_.cbSSLClick();
  controller_.cbSSL.SetChecked(false);
  controller_.cbSSLClick();
  WriteConfig("1", "missing");
  controller_.acActivateExecute();
  EXPECT_FALSE(controller_.acActivateChecked());
  EXPECT_EQ(controller_.LastActivateFailure(),
            "Web root folder (" + home_.Path().string() + "/missing) not found.");
  EXPECT_TRUE(Lines().empty());
}

// Without a configuration file the port is read as an empty text and the web root falls back to
// the home folder, which exists. The start therefore gets past the folder check and fails when it
// converts '' to a number.
TEST_F(MainControllerTest, MissingConfigurationFailsOnTheEmptyPort) {
  controller_.cbManageSessions.SetChecked(true);
  controller_.acActivateExecute();
  EXPECT_FALSE(controller_.acActivateChecked());
  EXPECT_EQ(controller_.edRoot.Text(), home_.Path().string() + "/");  // the home folder itself
  EXPECT_EQ(Lines(),
            std::vector<std::string>{
                "Exception EConvertError in Activate. Error is:\"'' is not a valid integer value\"."});
  // The log, the session switch and the binding are set before the port is converted, and the
  // failure does not undo them. The controls, in contrast, show the stopped state.
  EXPECT_TRUE(controller_.Log().LogEnabled());
  EXPECT_TRUE(controller_.HTTPServer().SessionState());
  EXPECT_EQ(controller_.HTTPServer().Bindings()[0].IP(), "");
  EXPECT_TRUE(controller_.edPort.Enabled());
  EXPECT_EQ(controller_.StatusBarText(), "server inactive");
}

TEST_F(MainControllerTest, StartAndStopSetStateControlsAndLines) {
  // Two different ports show which source counts for what: the field's number ends up in
  // DefaultPort, while the configuration's number is the one that is bound, logged and then shown
  // in the field.
  const int first = FreeLoopbackPort();
  const int second = FreeLoopbackPort();
  WriteConfig(std::to_string(second));
  controller_.SetEdPortText(std::to_string(first));
  controller_.cbSSL.SetChecked(true);
  controller_.cbSSLClick();  // not logged yet
  // Unticked without calling the click handler, so the start sees plain HTTP.
  controller_.cbSSL.SetChecked(false);

  controller_.acActivateExecute();
  ASSERT_TRUE(controller_.acActivateChecked()) << controller_.LastActivateFailure();
  EXPECT_TRUE(controller_.HTTPServer().Active());
  EXPECT_EQ(controller_.HTTPServer().DefaultPort(), first);
  EXPECT_EQ(controller_.edPort.Text(), std::to_string(second));
  EXPECT_EQ(controller_.StatusBarText(), "http active on v1.9");
  // These inputs are locked while the server runs, whereas cbSSL and cbtimeron stay usable.
  EXPECT_FALSE(controller_.edPort.Enabled() || controller_.edRoot.Enabled() ||
               controller_.cbAuthentication.Enabled() || controller_.cbEnableLog.Enabled() ||
               controller_.cbManageSessions.Enabled() || controller_.cbsslMode.Enabled() ||
               controller_.cbListFolders.Enabled());
  EXPECT_TRUE(controller_.cbSSL.Enabled() && controller_.cbtimeron.Enabled());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "OpenSSLVersion is: no openSSL Lib Version available",
                         "Listening for HTTP connections on 127.0.0.1:" + std::to_string(second) + "."}));
  // With the log on since the start, each click on this box now gives a line.
  controller_.cbSSL.SetChecked(true);
  controller_.cbSSLClick();
  controller_.cbSSL.SetChecked(false);
  controller_.cbSSLClick();

  controller_.acActivateExecute();
  EXPECT_FALSE(controller_.HTTPServer().Active());
  EXPECT_EQ(controller_.HTTPServer().IOHandler(), nullptr);
  EXPECT_EQ(controller_.StatusBarText(), "http server inactive");
  EXPECT_TRUE(controller_.edPort.Enabled() && controller_.cbEnableLog.Enabled() &&
              controller_.cbListFolders.Enabled());
  const auto lines = Lines();
  // Two lines from the start, two from the clicks and one from the stop. The click made before the
  // start must not turn up late.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "https on");
  EXPECT_EQ(lines[3], "http on");
  EXPECT_EQ(lines[4], "Stop http listening.");
  EXPECT_TRUE(controller_.Log().LogEnabled());  // a stop leaves it as it was
}

// A running server has to be stoppable whatever has become of its folder, so the folder check
// belongs to the start and not to the stop.
TEST_F(MainControllerTest, StopWithVanishedWebRootStopsAndRequestsKeepTheStartsWebRoot) {
  WriteConfig(std::to_string(FreeLoopbackPort()));
  controller_.cbManageSessions.SetChecked(true);
  controller_.acActivateExecute();
  ASSERT_TRUE(controller_.HTTPServer().Active());
  const std::string webRoot = home_.Path().string() + "/www";
  // The configuration changes while the server runs: requests keep the root taken at the start.
  WriteConfig(std::to_string(FreeLoopbackPort()), "other");
  // Now neither folder exists: www has been renamed, and other has not been created.
  std::filesystem::rename(home_.Path() / "www", home_.Path() / "gone");

  controller_.acActivateExecute();
  EXPECT_FALSE(controller_.acActivateChecked());
  EXPECT_FALSE(controller_.HTTPServer().Active());
  // The field still shows the old root, so the stop has not taken over the changed configuration.
  EXPECT_EQ(controller_.edRoot.Text(), webRoot);
  EXPECT_TRUE(controller_.edRoot.Enabled());
  EXPECT_EQ(Lines().back(), "Stop http listening.");
  EXPECT_EQ(controller_.StatusBarText(), "http server inactive");

  // The next start checks the web root again.
  controller_.acActivateExecute();
  EXPECT_FALSE(controller_.acActivateChecked());
  EXPECT_FALSE(controller_.HTTPServer().Active());
  // The log is on since the first start, so this time the folder failure gets a line.
  EXPECT_EQ(Lines().back(), "Web root folder (" + home_.Path().string() + "/other) not found.");
  std::filesystem::create_directories(home_.Path() / "other");
  // Creating the folder is enough for this start to succeed, because the path is checked anew on
  // the same controller.
  controller_.acActivateExecute();
  EXPECT_TRUE(controller_.HTTPServer().Active()) << controller_.LastActivateFailure();
  EXPECT_FALSE(controller_.edRoot.Enabled());
}

TEST_F(MainControllerTest, StopLeavesNoEndedSessionInTheList) {
  WriteConfig(std::to_string(FreeLoopbackPort()));
  controller_.cbManageSessions.SetChecked(true);
  controller_.acActivateExecute();
  ASSERT_TRUE(controller_.HTTPServer().Active());
  // The sessions are made directly in the store, without a request, and still appear in the log's
  // session list.
  const TIdHTTPSessionPtr first = controller_.HTTPServer().SessionStore().StartNewSession("127.0.0.1");
  const TIdHTTPSessionPtr second = controller_.HTTPServer().SessionStore().StartNewSession("127.0.0.1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(controller_.Log().SessionList().size(), 2u);

  controller_.acActivateExecute();
  ASSERT_FALSE(controller_.HTTPServer().Active());
  // The stop has to empty the list, and its own line must come last, after whatever the ending
  // sessions have logged.
  EXPECT_TRUE(controller_.Log().SessionList().empty());
  EXPECT_EQ(Lines().back(), "Stop http listening.");
}

// Port 0 asks the system for a free port. The real number is known only after the bind, so the
// field and the log line have to take it from the binding; the configuration still says 0.
TEST_F(MainControllerTest, PortZeroShowsAndLogsThePortTheSystemChose) {
  WriteConfig("0");
  controller_.acActivateExecute();
  ASSERT_TRUE(controller_.HTTPServer().Active()) << controller_.LastActivateFailure();
  const int bound = controller_.HTTPServer().Bindings()[0].Port();
  EXPECT_GT(bound, 0);
  EXPECT_EQ(controller_.edPort.Text(), std::to_string(bound));
  EXPECT_EQ(Lines().back(), "Listening for HTTP connections on 127.0.0.1:" + std::to_string(bound) + ".");
}

// One start with its expected result: the switch is on when the box is ticked or when the server
// section has LISTING=1.
struct ListingCase {
  const char* name;
  bool boxTicked;
  // Added behind the server's own keys, so a header such as [CERT] moves the lines after it into
  // another section.
  std::string configLines;
  bool listed;
};

TEST_F(MainControllerTest, EachStartTakesTheListingSwitchFromTheBoxOrTheConfiguration) {
  EXPECT_EQ(controller_.StaticFileSite(), nullptr) << "nothing before the first start";
  // The box can switch listing on but not off: ticked, it wins over LISTING=0, and unticked, it
  // leaves LISTING=1 in force. Of the values tried, 1 alone counts as on; "yes" does not.
  const std::vector<ListingCase> cases = {
      {"neither", false, "", false},
      {"LISTING=1", false, "LISTING=1\n", true},
      {"another value", false, "LISTING=yes\n", false},
      {"LISTING=0", false, "LISTING=0\n", false},
      {"box ticked", true, "", true},
      {"box ticked, LISTING=0", true, "LISTING=0\n", true},
      {"LISTING=1 in another section", false, "[CERT]\nLISTING=1\n", false},
  };
  // One controller for all: each start reads the configuration again, nothing sticks from before.
  for (const ListingCase& c : cases) {
    // A newly chosen port for each start, so that no case relies on the previous port being free
    // again.
    home_.WriteConfig(std::to_string(FreeLoopbackPort()), "www", c.configLines);
    controller_.cbListFolders.SetChecked(c.boxTicked);
    controller_.acActivateExecute();
    // This has to end the test on failure: the next activate call would otherwise start the server
    // instead of stopping it, and the later cases would run in the wrong state.
    ASSERT_TRUE(controller_.HTTPServer().Active()) << c.name << ": " << controller_.LastActivateFailure();
    ASSERT_NE(controller_.StaticFileSite(), nullptr);
    EXPECT_EQ(controller_.StaticFileSite()->ListFolders, c.listed) << c.name;
    // The switch holds for the running start, whatever happens to the box.
    controller_.cbListFolders.SetChecked(!c.boxTicked);
    EXPECT_EQ(controller_.StaticFileSite()->ListFolders, c.listed) << c.name;
    controller_.acActivateExecute();
    ASSERT_FALSE(controller_.HTTPServer().Active()) << c.name;
  }
}

// The rule is that of the listing switch: the ticked option or HIDDEN=1 gives true, and the option
// wins over HIDDEN=0.
struct HiddenSwitchCase {
  const char* name;
  bool ticked;  // --hidden
  std::string configLines;
  bool served;
};

TEST_F(MainControllerTest, EachStartTakesTheHiddenNamesSwitchFromTheOptionOrTheConfiguration) {
  const std::vector<HiddenSwitchCase> cases = {
      {"neither", false, "", false},
      {"HIDDEN=1", false, "HIDDEN=1\n", true},
      {"another value", false, "HIDDEN=yes\n", false},
      {"option", true, "", true},
      {"option, HIDDEN=0", true, "HIDDEN=0\n", true},
      {"HIDDEN=1 in another section", false, "[CERT]\nHIDDEN=1\n", false},
  };
  for (const HiddenSwitchCase& c : cases) {
    home_.WriteConfig(std::to_string(FreeLoopbackPort()), "www", c.configLines);
    controller_.cbServeHidden.SetChecked(c.ticked);
    // The option is set before this call because a start copies it into the site; the second call
    // stops the server again, so that the next case begins with a start.
    controller_.acActivateExecute();
    ASSERT_TRUE(controller_.HTTPServer().Active()) << c.name << ": " << controller_.LastActivateFailure();
    EXPECT_EQ(controller_.StaticFileSite()->ServeHidden, c.served) << c.name;
    controller_.acActivateExecute();
    ASSERT_FALSE(controller_.HTTPServer().Active()) << c.name;
  }
}

// message holds just the reason; the test wraps it in the exception text that the cases share.
struct BindFailureCase {
  const char* name;
  std::string host;
  std::string port;
  std::string message;
};

TEST_F(MainControllerTest, BindFailuresSayWhy) {
  // A port in use, held by a listener of this test.
  const int busyFd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one. getsockname then fills in the number,
  // which ntohs turns from network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busyFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busyFd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(busyFd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busyPort = std::to_string(ntohs(address.sin_port));

  std::vector<BindFailureCase> cases = {
      {"port in use", "127.0.0.1", busyPort, "Address and port are already in use."},
      {"not a local address", "192.0.2.1", "0", "The address is not an address of this machine."},
      {"port out of range", "127.0.0.1", "70000", "Port 70000 is not between 0 and 65535."},
  };
  // Root may bind ports below 1024, so this case would not fail for it.
  if (::geteuid() != 0) {
    cases.push_back({"privileged port", "127.0.0.1", "80", "Permission denied for this address and port."});
  }
  for (const BindFailureCase& c : cases) {
    // Written as a whole because the fixture's WriteConfig takes no host.
    home_.Write("IP_A.INI", "[SERVER]\nWEBROOT=www\nHOST=" + c.host + "\nPORT=" + c.port + "\n");
    // A failed start leaves the server stopped, so the call in the next round is a start again.
    controller_.acActivateExecute();
    EXPECT_FALSE(controller_.HTTPServer().Active()) << c.name;
    EXPECT_EQ(
        controller_.LastActivateFailure(),
        "Exception EIdCouldNotBindSocket in Activate. Error is:\"Could not bind socket. " + c.message + "\".")
        << c.name;
  }
  ::close(busyFd);
}

TEST_F(MainControllerTest, SessionStartAndEndLogTheDuration) {
  // No start runs here, so the log has to be switched on by hand.
  controller_.Log().SetLogEnabled(true);
  TIdHTTPSession session(nullptr, "SESSION1", "127.0.0.1");
  controller_.HTTPServerSessionStart(session);
  EXPECT_EQ(session.SessionData.Values("StartTime"), "05/06/24 10:00:00");
  EXPECT_EQ(controller_.Log().SessionList(), std::vector<std::string>{"SESSION1"});
  // One day, 2 hours, 3 minutes and 4 seconds later: 86400 + 7200 + 180 + 4 = 93784 seconds. The
  // extra 900 milliseconds must be dropped, not rounded up, both in the time and in the duration.
  now_ = At(7, 12, 3, 4) + EncodeTime(0, 0, 0, 900);
  controller_.HTTPServerSessionEnd(session);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Starting session SESSION1 at 10:00:00",
                                               "Ending session SESSION1 at 12:03:04",
                                               "Session duration was: 93784 seconds"}));
  EXPECT_TRUE(controller_.Log().SessionList().empty());

  // A client may overwrite StartTime through the session page: the end is still logged.
  TIdHTTPSession changed(nullptr, "SESSION2", "127.0.0.1");
  controller_.HTTPServerSessionStart(changed);
  // The end reads the start time back from the session's own data, so an unreadable text has to
  // lead to the "unknown" line, and the session must still leave the list.
  changed.SessionData.SetValues("StartTime", "not a time");
  controller_.HTTPServerSessionEnd(changed);
  EXPECT_EQ(Lines().back(), "Session duration was: unknown (no readable start time)");
  EXPECT_TRUE(controller_.Log().SessionList().empty());
}

TEST_F(MainControllerTest, TestTimerLogsQuarterMinutesWhileTicked) {
  std::function<void()> tick;
  // The factory keeps the callback so that the test can fire ticks itself, with now_ giving the
  // time. It must be in place before the box is ticked, since that click creates the timer.
  controller_.PollTimerFactory = [&](int, std::function<void()> onTick) {
    tick = std::move(onTick);
    return std::make_unique<TPollTimer>();
  };
  controller_.cbtimeron.SetChecked(false);
  controller_.cbtimeronClick();  // unticking without a timer does nothing
  EXPECT_EQ(controller_.TestTimer(), nullptr);

  controller_.cbtimeron.SetChecked(true);
  controller_.cbtimeronClick();
  ASSERT_NE(controller_.TestTimer(), nullptr);
  EXPECT_EQ(controller_.TestTimer()->timeInterval(), TTimeSetting::quartminute);
  now_ = At(6, 10, 0, 14);
  tick();
  now_ = At(6, 10, 0, 15);
  tick();  // logging is still off
  EXPECT_TRUE(Lines().empty());
  controller_.Log().SetLogEnabled(true);
  // The clock stands on a quarter minute again, and with the log on the tick now writes the date
  // and time.
  now_ = At(6, 10, 0, 30);
  tick();
  EXPECT_EQ(Lines(), std::vector<std::string>{"Monday, 6. May 2024, 10:00:30"});
  controller_.cbtimeron.SetChecked(false);
  controller_.cbtimeronClick();
  EXPECT_EQ(controller_.TestTimer(), nullptr);
}

TEST_F(MainControllerTest, ServerEventLinesAndSessionListClicks) {
  controller_.Log().SetLogEnabled(true);
  controller_.HTTPServerStatus(controller_.HTTPServer(), TIdStatus::hsStatusText, "text");
  EXPECT_EQ(Lines(), std::vector<std::string>{"Status max: text"});
  // Neither a double click without an entry nor one on an unknown id may add a line, so the count
  // stays at one.
  controller_.lbSessionListDblClick(std::nullopt);
  controller_.lbSessionListDblClick(std::string("unknown"));  // finds nothing, changes nothing
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
}  // namespace httpserver
