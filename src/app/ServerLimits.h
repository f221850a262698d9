// The optional limits of section "SERVER" in IP_A.INI, applied to the HTTP server at each start.
#pragma once

#include <cstdint>
#include <string_view>

namespace httpserver {

class TIniFile;
class TIdCustomHTTPServer;

/// Milliseconds a connection may stay silent before its request line or a header line is complete.
inline constexpr std::string_view kReadTimeoutKey = "READTIMEOUT";
/// Most connections served at once; more are accepted and closed at once.
inline constexpr std::string_view kMaxConnectionsKey = "MAXCONNECTIONS";
/// Largest request body in bytes; a larger one is answered with 413.
inline constexpr std::string_view kMaxContentLengthKey = "MAXCONTENTLENGTH";
/// Milliseconds a kept-alive connection may stay idle between requests; 0 closes every connection
/// after its response.
inline constexpr std::string_view kKeepAliveTimeoutKey = "KEEPALIVETIMEOUT";
/// KEEPALIVETIMEOUT when the key is missing or empty.
inline constexpr int kDefaultKeepAliveTimeout = 15000;
/// Milliseconds within which a request line and its header block must arrive in all.
inline constexpr std::string_view kHeaderTimeoutKey = "HEADERTIMEOUT";
/// Longest silence in milliseconds while a request body arrives.
inline constexpr std::string_view kBodyTimeoutKey = "BODYTIMEOUT";
/// Longest time in milliseconds a send may make no progress.
inline constexpr std::string_view kSendTimeoutKey = "SENDTIMEOUT";
/// HEADERTIMEOUT, BODYTIMEOUT and SENDTIMEOUT when the key is missing or empty.
inline constexpr int kDefaultHeaderTimeout = 30000;
inline constexpr int kDefaultBodyTimeout = 60000;
inline constexpr int kDefaultSendTimeout = 60000;
/// Bytes per second that the whole server may send; 0, missing or empty: unlimited.
inline constexpr std::string_view kMaxRateKey = "MAXRATE";
/// Bytes per second that each connection may send; 0, missing or empty: unlimited.
inline constexpr std::string_view kMaxRatePerConnectionKey = "MAXRATEPERCONNECTION";

/// Largest file an upload may store, in bytes; 0, missing or empty: no limit.
inline constexpr std::string_view kMaxUploadSizeKey = "MAXUPLOADSIZE";
/// Bytes an upload leaves free on the file system; missing or empty: 1% of the file system's size
/// or 256 MiB, whichever is less; 0: none kept.
inline constexpr std::string_view kMinFreeSpaceKey = "MINFREESPACE";

/// "0" turns content coding (gzip, br, zstd) of files and generated pages off; on otherwise.
inline constexpr std::string_view kCompressionKey = "COMPRESSION";
/// Bytes of compressed bodies kept in memory; missing or empty: 64 MiB; 0: none kept.
inline constexpr std::string_view kCompressCacheKey = "COMPRESSCACHE";

/// The value of one of the upload limits above (or of COMPRESSCACHE), or `fallback` when the key is missing
/// or empty. A value that is not an integer raises EConvertError.
std::int64_t ReadUploadLimit(const TIniFile& ini, std::string_view key, std::int64_t fallback);

/// Sets the server's RequestReadTimeout, MaxConnections and MaximumContentLength from the keys
/// above. A missing or empty key restores the server's default (no time-out, no connection limit,
/// 64 MiB); 0 or less turns that limit off. HEADERTIMEOUT, BODYTIMEOUT and SENDTIMEOUT are on by
/// default (30, 60 and 60 seconds) and 0 or less turns each off. KEEPALIVETIMEOUT (15000 when missing) above
/// 0 keeps connections alive for that long between requests; 0 or less turns keep-alive off. MAXRATE and
/// MAXRATEPERCONNECTION set the bandwidth limits (0 or less, missing or empty: unlimited). A value
/// that is not an integer raises EConvertError.
/// Runs on the thread that starts the server, while it is inactive.
void ApplyServerLimits(const TIniFile& ini, TIdCustomHTTPServer& server);

}  // namespace httpserver
