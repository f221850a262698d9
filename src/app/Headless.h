// The application without a window: options tick the window's boxes, log lines go to standard output,
// commands come from standard input, SIGINT and SIGTERM stop the server cleanly.
#pragma once

#include <string>
#include <vector>

namespace httpserver {

/// The command line of the executable.
struct TCommandLine {
  enum class TAction { Run, Help, Version, Error };

  TAction Action = TAction::Run;
  /// --headless was given.
  bool Headless = false;
  /// --home DIR; empty means the executable's folder.
  std::string Home;
  bool Auth = false;       // --auth: "Require authentication"
  bool Sessions = false;   // --sessions: "Manage user sessions"
  bool NoLog = false;      // --no-log: "Enable log" not ticked
  bool SSL = false;        // --ssl: "OpenSSL"
  bool SSLv3 = false;      // --ssl-v3: "SSLMethod v3"
  bool TestTimer = false;  // --test-timer: "TestTimer on"
  bool Listing = false;    // --listing: "List folders"
  bool Qr = false;         // --qr: the first URL as a QR code after the start
  /// Why the arguments were refused (Action Error).
  std::string Error;
};

/// Reads the arguments (without the program name).
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

/// The --help text.
std::string UsageText();

/// The folder of the running executable (from /proc/self/exe), with a trailing separator.
std::string ExecutableFolder();

/// Runs the server headless until `quit`, SIGINT or SIGTERM. Answers the exit status: 0 after a
/// clean stop, 1 when the first activation failed. Runs on the main thread, which plays the
/// window's GUI thread; call it before any other thread is started, so that the stop signals reach
/// only this thread.
int RunHeadless(const TCommandLine& options);

}  // namespace httpserver
