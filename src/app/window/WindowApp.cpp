/*
 * Presets and runs the Qt main window. After a check that some display is configured, the command
 * line's options flow into the window's boxes and its controller, and the thread then stays in the
 * event loop, whose result becomes the exit status.
 */
#include "app/window/WindowApp.h"

#include <QApplication>
#include <QCheckBox>
#include <cstdio>

#include "app/MainController.h"
#include "app/window/Main.h"

namespace httpserver {

namespace {

// Finds the box by its Qt object name, so `name` must match the one given in the window; an
// unknown name changes nothing and reports nothing.
void Tick(TfmHTTPServerMain& window, const char* name, bool checked) {
  if (auto* box = window.findChild<QCheckBox*>(QString::fromLatin1(name))) box->setChecked(checked);
}

}  // namespace

int RunWindow(int& argc, char** argv, const TCommandLine& options) {
  // Without a display the toolkit would abort the process; say what to do instead.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::fputs("httpserver: no display for the window; start it with --headless (see --help)\n", stderr);
    return 2;
  }
  // Qt needs the application object before any widget exists; declared ahead of the window, it is
  // also destroyed after it.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("httpserver"));
  QApplication::setDesktopFileName(QStringLiteral("httpserver"));

  TfmHTTPServerMain window(options.Home.empty() ? ExecutableFolder() : options.Home);
  for (const std::string& note : options.HomeNotes) window.Controller().Log().AppendNote(note);
  Tick(window, "cbAuthentication", options.Auth);
  Tick(window, "cbManageSessions", options.Sessions);
  // The option is negative and the box positive: NoLog set clears the box.
  Tick(window, "cbEnableLog", !options.NoLog);
  Tick(window, "cbSSL", options.SSL);
  Tick(window, "cbsslMode", options.SSLv3);
  Tick(window, "cbtimeron", options.TestTimer);
  // No box shows it: the option sets the controller's switch, which each start reads.
  window.Controller().cbServeHidden.SetChecked(options.Hidden);
  window.show();
  return QApplication::exec();
}

const char* WindowUsageText() {
  return "\n"
         "Without --headless the window opens (a display is needed): --home and the box options\n"
         "above preset it, and the operator starts the server with Activate.\n";
}

}  // namespace httpserver
