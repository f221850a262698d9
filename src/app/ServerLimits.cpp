/*
 * Reads numbers from the SERVER section of an INI file and passes them to the HTTP server's
 * setters. The helpers turn an empty text into the caller's fallback before any parsing, so only a
 * text that is present can fail. ApplyServerLimits reads and sets one limit after another; an
 * exception from a bad value therefore leaves the earlier limits set and the later ones as they
 * were.
 */
#include "app/ServerLimits.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "Protocols/IdCustomHTTPServer.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// The key's integer, or `fallback` when the key is missing or empty.
std::int64_t Int64LimitValue(const TIniFile& ini, std::string_view key, std::int64_t fallback) {
  const std::string text = ini.ReadString("SERVER", key);
  if (text.empty()) return fallback;
  // Byte counts need 64 bits: a limit of 4294967296 (4 GiB) does not fit the 32-bit reader below.
  std::int64_t value = 0;
  if (!TryStrToInt64(text, value))
    throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  return value;
}

/// The key's 32-bit integer (strict, as the ports are), or `fallback`.
int IntLimitValue(const TIniFile& ini, std::string_view key, int fallback) {
  const std::string text = ini.ReadString("SERVER", key);
  return text.empty() ? fallback : StrToInt(text);
}

/// The key's milliseconds as a time-out (0 or less: none), or `fallback` milliseconds.
TIdTimeout TimeoutValue(const TIniFile& ini, std::string_view key, int fallback) {
  // The fallback takes the same path as a configured value, so a fallback of 0 also means no
  // time-out.
  return TIdTimeout::FromSetting(IntLimitValue(ini, key, fallback));
}

}  // namespace

std::int64_t ReadUploadLimit(const TIniFile& ini, std::string_view key, std::int64_t fallback) {
  return Int64LimitValue(ini, key, fallback);
}

void ApplyServerLimits(const TIniFile& ini, TIdCustomHTTPServer& server) {
  server.SetRequestReadTimeout(TimeoutValue(ini, kReadTimeoutKey, 0));
  server.SetHeaderTimeout(TimeoutValue(ini, kHeaderTimeoutKey, kDefaultHeaderTimeout));
  server.SetBodyTimeout(TimeoutValue(ini, kBodyTimeoutKey, kDefaultBodyTimeout));
  server.SetSendTimeout(TimeoutValue(ini, kSendTimeoutKey, kDefaultSendTimeout));
  server.SetMaxConnections(IntLimitValue(ini, kMaxConnectionsKey, 0));
  server.SetMaximumContentLength(
      Int64LimitValue(ini, kMaxContentLengthKey, TIdCustomHTTPServer::kDefaultMaximumContentLength));
  // One value drives two settings, so it is read once. The default 15000 switches keep-alive on
  // with a 15 second limit; 0 or -1 switches it off, and the time-out set after it is then none.
  const int keepAliveTimeout = IntLimitValue(ini, kKeepAliveTimeoutKey, kDefaultKeepAliveTimeout);
  server.SetKeepAlive(keepAliveTimeout > 0);
  server.SetKeepAliveTimeout(TIdTimeout::FromSetting(keepAliveTimeout));
  server.SetMaxRate(Int64LimitValue(ini, kMaxRateKey, 0));
  server.SetMaxRatePerConnection(Int64LimitValue(ini, kMaxRatePerConnectionKey, 0));
}

}  // namespace httpserver
