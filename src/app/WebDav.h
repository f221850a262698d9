// The shared folder as a WebDAV drive (classes 1 and 2): OPTIONS, PROPFIND, PROPPATCH, MKCOL, COPY,
// MOVE, LOCK and UNLOCK on the URL space, rights and writer of the uploads, and the locks and If
// header that every change obeys while WebDAV is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdHTTPRequestReader.h"
#include "app/SharedFolder.h"
#include "app/StaticFiles.h"

namespace httpserver {

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// Largest XML body a WebDAV request may carry.
inline constexpr std::int64_t kDavBodyLimit = 1024 * 1024;

/// PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK (the methods only WebDAV answers).
bool IsDavMethod(std::string_view method);

/// The head stage of a request while WebDAV is on: the If header (412 when it does not hold, 400
/// when it cannot be read), the locks of a change (423 without their tokens), the rights of the
/// DAV methods at both ends, and the body an XML method takes (1 MiB at most). Answers false when it
/// answered the request itself. PUT, DELETE and GET go on to the uploads' and files' handlers.
bool DecideDavRequest(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                      TIdBodyReception& body, const TStaticFileSite& site, const TSharingLog& log);

/// Answers OPTIONS and the DAV methods after their body; true when the request was one of them.
bool AnswerDavRequest(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                      const TStaticFileSite& site, const TSharingLog& log);

/// After a change that WebDAV did not make itself (a PUT, a DELETE, a form upload): locks of what
/// was removed end.
void ForgetDavLocks(const TStaticFileSite& site, const std::string& below);

/// A 207 naming the paths (relative to the web root) that a change could not reach, each with
/// `status`.
void FillDavFailures(TIdHTTPResponseInfo& response, const std::vector<std::string>& failed, int status);

}  // namespace httpserver
