// The application without a window: options tick the window's boxes, log lines go to standard output,
// commands come from standard input, SIGINT and SIGTERM stop the server cleanly.
#pragma once

#include <string>
#include <vector>

namespace httpserver {

/// The command line of the executable.
struct TCommandLine {
  enum class TAction { Run, Help, Version, MakeCert, AddUser, RemoveUser, Error };

  TAction Action = TAction::Run;
  /// --headless was given.
  bool Headless = false;
  /// --home DIR; empty means the executable's folder when it holds IP_A.INI, else the user's
  /// configuration folder (see UserHome.h).
  std::string Home;
  bool Auth = false;       // --auth: "Require authentication"
  bool Sessions = false;   // --sessions: "Manage user sessions"
  bool NoLog = false;      // --no-log: "Enable log" not ticked
  bool SSL = false;        // --ssl: "OpenSSL"
  bool SSLv3 = false;      // --ssl-v3: "SSLMethod v3"
  bool TestTimer = false;  // --test-timer: "TestTimer on"
  bool Listing = false;    // --listing: "List folders"
  bool Hidden = false;     // --hidden: serve and list names starting with a dot
  bool Upload = false;     // --upload: "Allow uploads"
  bool WebDav = false;     // --webdav: "WebDAV"
  bool Qr = false;         // --qr: the first URL as a QR code after the start
  /// --add-user NAME or --remove-user NAME.
  std::string UserName;
  /// Why the arguments were refused (Action Error).
  std::string Error;
  /// Lines for the log about the home folder (where the configuration is, what the first start
  /// made); set by main, not by the arguments.
  std::vector<std::string> HomeNotes;
};

/// Reads the arguments (without the program name).
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

/// One option of the command line, as --help lists it.
struct TCommandLineOption {
  const char* Name;      // "--home"
  const char* Argument;  // "DIR" for an option that takes a value, else nullptr
  const char* Help;      // one line of --help
};

/// Every option ParseCommandLine accepts, in the order --help lists them.
const std::vector<TCommandLineOption>& CommandLineOptions();

/// The --help text: the synopsis, every option of CommandLineOptions, the commands of standard input
/// and the exit status.
std::string UsageText();

/// The folder of the running executable (from /proc/self/exe), with a trailing separator.
std::string ExecutableFolder();

/// Makes loading OpenSSL fail when HTTPSERVER_TEST_OPENSSL_UNAVAILABLE is 1 (for the tests of a
/// machine without it). The variable can only make loading fail; it never names a library to load.
void HonourOpenSSLTestSwitch();

/// --make-cert: makes the certificates in `home` (MakeHomeCertificates), printing the home's notes
/// and every line to standard output. Answers the exit status: 0 when made, 1 otherwise.
int RunMakeCertificate(const std::string& home, const std::vector<std::string>& homeNotes);

/// Runs the server headless until `quit`, SIGINT or SIGTERM. Answers the exit status: 0 after a
/// clean stop, 1 when the first activation failed. Runs on the main thread, which plays the
/// window's GUI thread; call it before any other thread is started, so that the stop signals reach
/// only this thread.
int RunHeadless(const TCommandLine& options);

}  // namespace httpserver
