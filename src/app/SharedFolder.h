// The ways into the shared folder beside reading: rights for every request under the web root, and
// uploads (PUT, multipart form posts to a folder, new folders, DELETE) through the site's writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Protocols/IdHTTPRequestReader.h"
#include "app/StaticFiles.h"
#include "app/sharing/AccessRules.h"

namespace httpserver {

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// "A file was stored", "an upload began", ...: one line for the activity log.
using TSharingLog = std::function<void(const std::string& line)>;

/// The head stage of a request under the web root while rights or uploads are on (the site has
/// Access): checks the right the method needs at the path (401 when credentials could give it and
/// none were accepted, else 403), refuses unsafe requests from other origins, checks an upload's
/// name, conditions and announced size, and sets the body's reception: the file being received for
/// PUT, the form reader for a multipart post to a folder. Answers false when it answered the request
/// itself (the response is filled and the body is not read). Other requests (the session page, the
/// page's own assets) are not its business: true, nothing set.
bool DecideSharedRequest(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                         TIdBodyReception& body, const TStaticFileSite& site, const TSharingLog& log);

/// After the body: stores the PUT's file (201 with Location, or 204 for a replacement), or removes
/// what DELETE names (204). True when the request was one of them.
bool AnswerSharedCommandOther(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                              const TStaticFileSite& site, const TSharingLog& log);

/// After the body of a multipart post to a folder: makes the folder a "mkdir" field names, removes
/// the entry a "delete" field names, and answers with what was stored (303 back to the folder for a
/// form, a JSON list for `Accept: application/json`). True when the request was such a post.
bool AnswerUploadPost(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                      const TStaticFileSite& site, const TSharingLog& log);

/// Answers the upload page's script and style sheet; true when the path is one of them.
bool AnswerUploadPageAsset(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);

/// "ip:port" of the connection's peer.
std::string PeerOf(const TIdContext& context);
/// The status with a short plain-text body saying why.
void FillPlainText(TIdHTTPResponseInfo& response, int status, std::string_view text);
/// A request that lacks `wanted` at `below`: 401 with the challenge when the credentials of some
/// user would give it and none were accepted, else 403.
void FillRightRefused(TIdHTTPResponseInfo& response, const TStaticFileSite& site,
                      const std::optional<std::string>& user, const std::string& below, TRights wanted);

/// The methods the site answers, as the Allow header lists them, with uploads on or off.
std::string_view AllowedMethods(bool uploads);

/// Whether the request comes from a page of another site: an Origin that is not this server's
/// (scheme and Host of the request), or Sec-Fetch-Site "cross-site". `secure`: the request came
/// over TLS.
bool FromOtherOrigin(const TIdHTTPRequestInfo& request, bool secure);

}  // namespace httpserver
