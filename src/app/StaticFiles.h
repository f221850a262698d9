// Answers a request with a file under the web root, or with the not found or access denied page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdHTTPConditions.h"
#include "app/WebRoot.h"

namespace httpserver {

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TIdMimeTable;
class TOpenFileCache;
class TAccessRules;
class TSiteWriter;
class TDavLockManager;
class TPropertylessFiles;
class TCompressionCache;

/// The access denied page (403); the "\r" is one carriage return.
inline constexpr std::string_view kAccessDeniedPage =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";

/// The not found page with the response's status text.
std::string NotFoundPage(std::string_view statusText);

/// Sets the access denied page, then status 403.
void FillAccessDenied(TIdHTTPResponseInfo& response);

/// The realm of the Basic challenge and the page that comes with it.
inline constexpr std::string_view kBasicRealm = "openSSL https server demo";
inline constexpr std::string_view kAuthFailurePage =
    "<html><head><title>Error</title></head><body><h1>Authentication failed</h1></body></html>";
/// Turns the response into the 401 challenge with the failure page. No hint about where the
/// credentials live: they are the operator's secret.
void FillAuthChallenge(TIdHTTPResponseInfo& response);

/// The page of a file that exists but could not be read (500); it names neither the file nor the
/// system's error, which go to the log.
inline constexpr std::string_view kFileUnreadablePage =
    "<html><head><title>Error</title></head><body><h1>Internal Server Error</h1>"
    "The file could not be read.</body></html>";

/// The methods the site answers, as the Allow header lists them.
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST";

/// Answers a method the site does not handle: 405 with the allowed methods, or for OPTIONS 204
/// with the same list.
void FillMethodNotAllowed(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                          std::string_view allowedMethods = kAllowedMethods);

/// The peer address and port of a connection; empty and 0 when the connection has no socket.
void ContextPeer(const TIdContext& context, std::string& ip, int& port);

/// What the file serving reads besides the request: made when the server starts and only read by
/// the connection threads while it runs, so nothing here waits for the GUI thread.
struct TStaticFileSite {
  /// The web root text as the window shows it.
  std::string WebRoot;
  /// Configuration and key files that are never served, whatever name reaches them.
  TProtectedFiles ProtectedFiles;
  /// Content types by file name; filled before the server starts and only read afterwards.
  TIdMimeTable* FileTypeTable = nullptr;
  /// A folder without index.html is answered with a page listing its entries (off: 404).
  bool ListFolders = false;
  /// Names starting with a dot are served and listed like any other. Off, a path through such a
  /// name is answered as a missing file (404) and listings leave them out; "/.well-known/" is
  /// served either way.
  bool ServeHidden = false;
  /// A folder's "?download=zip" or "?download=tar" answers with its archive, and listings offer them.
  bool Archives = false;
  /// Writes one line to the activity log.
  std::function<void(const std::string& line)> AppendLog;
  /// Files are opened through it when set (it keeps small files open between requests); emptied
  /// when the server stops.
  std::shared_ptr<TOpenFileCache> OpenFiles;
  /// The server speaks TLS: its own origin is https.
  bool Secure = false;
  /// Uploads are on: PUT, DELETE and multipart form posts to folders change the shared folder.
  bool Uploads = false;
  /// The rights per folder, asked for every request under the web root; none while neither uploads
  /// nor rules are set, when every request is answered as before they existed.
  std::shared_ptr<const TAccessRules> Access;
  /// Every change to the shared folder goes through it (uploads on).
  std::shared_ptr<TSiteWriter> Writer;
  /// WebDAV is on: the DAV methods answer, and every change obeys the locks and the If header.
  bool WebDav = false;
  /// The WebDAV locks of this start (WebDAV on); they end with it.
  std::shared_ptr<TDavLockManager> Locks;
  /// The file system under the web root stores dead properties (extended attributes).
  bool DeadProperties = false;
  /// The members known to hold no dead properties, shared by the PROPFINDs of this start (WebDAV on
  /// with dead properties stored).
  std::shared_ptr<TPropertylessFiles> Propertyless;
  /// A file was stored: its path below the web root ("/a/b"), its size. Connection threads.
  std::function<void(const std::string& path, std::int64_t size)> OnFileReceived;
  /// Content coding is on: compressible files and pages go out compressed where the client
  /// accepts it, coded bodies kept here. None: everything is sent as it is.
  std::shared_ptr<TCompressionCache> Compression;
};

/// Where a document path leads under the web root, by the rules every handler shares.
struct TSitePath {
  enum class TOutcome {
    Inside,     ///< a name under the web root (or the root itself)
    Forbidden,  ///< outside the web root, or a NUL byte: 403
    Hidden,     ///< through a name starting with a dot while those are hidden: 404
  };
  TOutcome Outcome = TOutcome::Forbidden;
  /// The expanded file name.
  std::string FileName;
  /// Below the web root: "/" for the root itself, else "/a/b".
  std::string Below;
  /// The same without the first slash: "" for the root, else "a/b".
  std::string Relative() const { return Below.size() > 1 ? Below.substr(1) : std::string(); }
};

/// Maps `documentPath` (decoded) under the site's web root: slashes and backslashes separate, "."
/// and ".." resolve, a name outside the root or holding a NUL byte is forbidden, a hidden name is
/// answered as missing unless the site serves them ("/.well-known/" is never hidden).
TSitePath ResolveSitePath(const TStaticFileSite& site, std::string_view documentPath);

/// The user whose credentials the request carries and which were accepted (the head stage drops
/// credentials that were not), or none.
std::optional<std::string> AcceptedUser(const TIdHTTPRequestInfo& request);

/// How an answer takes the request's conditions and ranges.
struct TValidatorsAndRangesRules {
  /// The request counts as a GET or HEAD: only then may the preconditions give 304 and a Range
  /// apply.
  bool GetOrHead = true;
  /// Most ranges sent as asked; a request for more gets the whole representation.
  std::size_t MaxRanges = kMaxByteRanges;
  /// A 304 names the entity tag alone instead of carrying every validator line.
  bool ETagOnlyIn304 = false;
};

/// Answers the request's preconditions and Range for a representation of `size` bytes with these
/// validators. None when that completes the response: 304, 412, or 416 for ranges outside it.
/// Otherwise the validators' header lines are added and the ranges to send come back (empty: the
/// whole representation).
std::optional<std::vector<TIdByteRange>> ApplyValidatorsAndRanges(const TIdHTTPRequestInfo& request,
                                                                  TIdHTTPResponseInfo& response,
                                                                  const TIdFileValidators& validators,
                                                                  std::int64_t size,
                                                                  const TValidatorsAndRangesRules& rules);

/// Maps the request's document path under the web root and answers with the file (whole for GET and
/// POST, size only for HEAD), a folder's index.html, the not found page (404, also for hidden names
/// unless the site serves them) or the access denied page (403, also for paths with a NUL byte and
/// for protected files). With listings on, a folder named without its slash is redirected to the
/// folder's own path under the web root with the slash. A file that cannot be opened gets the
/// unreadable page (500) and a log line with the system's message; other errors propagate to the
/// request cycle. Runs on the connection's thread.
void ServeStaticFile(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                     const TStaticFileSite& site);

}  // namespace httpserver
