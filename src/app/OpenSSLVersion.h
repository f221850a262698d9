// Version text of the loaded OpenSSL library, for the activation's log lines.
#pragma once

#include <string>

namespace httpserver {

/// The text when the library is not loaded.
inline constexpr const char* kNoOpenSSLVersion = "no openSSL Lib Version available";

/// "<library version text> (<version number as nine upper-case hex digits>)" when both version
/// functions are bound; kNoOpenSSLVersion when either is not; the empty text if building it fails.
/// Never loads the library itself.
std::string OpenSSLVersionText();

/// For --version: loads the OpenSSL libraries as a TLS start would and answers
/// "OpenSSL: <version text> (<number>) from <library file>", or why they cannot be used.
std::string OpenSSLLoadText();

}  // namespace httpserver
