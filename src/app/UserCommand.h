// --add-user and --remove-user: the users of secrets.ini changed from the command line.
#pragma once

#include <string>

namespace httpserver {

/// Adds `userName` to secrets.ini in the folder `home`, or gives it
/// a new password. On a terminal the password is asked twice without echo; otherwise one line of
/// standard input is the password. Answers the exit status: 0 when written, 1 otherwise (the reason
/// on standard error).
int RunAddUser(const std::string& home, const std::string& userName);

/// Removes `userName` from secrets.ini in `home`. Answers 0 when removed, 1 otherwise.
int RunRemoveUser(const std::string& home, const std::string& userName);

}  // namespace httpserver
