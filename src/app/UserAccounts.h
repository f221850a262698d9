// Changes to the users of secrets.ini: names checked, passwords hashed with yescrypt, the file
// rewritten privately with its other sections kept.
#pragma once

#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace httpserver {

/// A user name that cannot be written, a password that cannot be hashed, or a secrets file that
/// cannot be read or replaced.
HTTPSERVER_DECLARE_EXCEPTION(EUserAccountError, Exception);

/// Why `userName` cannot name a user (empty, or holding '=', ':', ',', a blank or a control byte), or
/// an empty text when it can.
std::string UserNameFault(std::string_view userName);

/// A yescrypt hash of `password` with a fresh random salt, through the system's libcrypt. Raises
/// EUserAccountError for an empty password, one with a NUL byte, or a failed hash.
std::string HashPassword(std::string_view password);

/// Sets the password of `userName` in [USERS] of `secretsFile` (adding the user, or the file), which
/// is written with mode 0600 and keeps its other lines. Raises EUserAccountError and changes nothing
/// on failure.
void SetUserPassword(const std::string& secretsFile, std::string_view userName, std::string_view password);

/// Removes `userName` from [USERS] of `secretsFile` (and the [AUTH] user of that name); false when
/// there was no such user, which leaves the file as it was.
bool RemoveUser(const std::string& secretsFile, std::string_view userName);

/// Overwrites every byte `text` holds, spare capacity included, and empties it.
void WipeText(std::string& text);

}  // namespace httpserver
