// Entry of the windowed application.
#pragma once

#include "app/Headless.h"

namespace httpserver {

/// Runs the main window until it is closed; answers the process's exit status (2 when there is no
/// display). The options tick the window's boxes as they would headless, but the operator starts
/// the server. GUI (main) thread.
int RunWindow(int& argc, char** argv, const TCommandLine& options);

/// The lines --help adds for the window.
const char* WindowUsageText();

}  // namespace httpserver
