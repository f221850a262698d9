// Entry of the httpserver executable: process-wide preparation, then the window or the headless runner.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "Protocols/IdAuthentication.h"
#include "app/Headless.h"
#include "app/OpenSSLVersion.h"
#include "app/UserCommand.h"
#include "app/UserHome.h"
#include "core/IdSSL.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#ifdef HTTPSERVER_WITH_WINDOW
#include "app/window/WindowApp.h"
#endif

#ifndef HTTPSERVER_VERSION
#error "HTTPSERVER_VERSION comes from the project's version in CMakeLists.txt"
#endif

int main(int argc, char** argv) {
  using namespace httpserver;
  // A standard descriptor that was closed would be reused by the next socket or file, and log lines
  // or commands would go through it: point the closed ones at /dev/null first.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
  // Weekday and month names and the date and time formats of the log come from the user's locale.
  std::setlocale(LC_TIME, "");
  // A peer that goes away must not end the process; writes report the error instead.
  std::signal(SIGPIPE, SIG_IGN);

  TCommandLine options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (options.Action) {
    case TCommandLine::TAction::Help:
      std::fputs(UsageText().c_str(), stdout);
#ifdef HTTPSERVER_WITH_WINDOW
      std::fputs(WindowUsageText(), stdout);
#endif
      return 0;
    case TCommandLine::TAction::Version:
      HonourOpenSSLTestSwitch();
      std::printf("httpserver %s\n%s\n", HTTPSERVER_VERSION, OpenSSLLoadText().c_str());
      return 0;
    case TCommandLine::TAction::Error:
      std::fprintf(stderr, "httpserver: %s\n\n%s", options.Error.c_str(), UsageText().c_str());
      return 2;
    case TCommandLine::TAction::MakeCert:
    case TCommandLine::TAction::AddUser:
    case TCommandLine::TAction::RemoveUser:
    case TCommandLine::TAction::Run:
      break;
  }
#ifndef HTTPSERVER_WITH_WINDOW
  if (options.Action == TCommandLine::TAction::Run && !options.Headless) {
    std::fprintf(stderr, "httpserver: this build has no window; start it with --headless (see --help)\n");
    return 2;
  }
#endif

  // --home, the executable's folder when it holds IP_A.INI, or the user's configuration folder,
  // which the first start there fills with a configuration.
  const THomeChoice home = ChooseHome(options.Home);
  if (!home.Error.empty()) {
    std::fprintf(stderr, "httpserver: %s\n", home.Error.c_str());
    return 1;
  }
  options.Home = home.Folder;
  options.HomeNotes = home.Notes;
  if (options.Action == TCommandLine::TAction::MakeCert)
    return RunMakeCertificate(options.Home, options.HomeNotes);
  if (options.Action == TCommandLine::TAction::AddUser) return RunAddUser(options.Home, options.UserName);
  if (options.Action == TCommandLine::TAction::RemoveUser)
    return RunRemoveUser(options.Home, options.UserName);

  // The process-wide registries exist before the server: the Basic scheme, the TLS registry, the
  // open-file limit for many connections, and the name of this thread.
  RegisteredAuthMethods();
  GSSLRegistry();
  RaiseOpenFileLimit();
  TThread::NameThreadForDebugging("Main");
#ifdef HTTPSERVER_WITH_WINDOW
  if (!options.Headless) return RunWindow(argc, argv, options);
#endif
  return RunHeadless(options);
}
