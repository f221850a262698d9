// The generated page under "/session": shows and edits the caller's server-side session.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

class TIdHTTPDefaultSessionList;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// `text` with &, <, > and " written as character references.
std::string HtmlEscape(std::string_view text);

/// Builds the session page into the response: "action=close" ends the request's session through
/// `sessions`; otherwise a posted ParamName/Param pair is stored in the session and the page shows
/// the session id, the page counter, the raw session data and the editing form. Every read and write
/// of the session data holds the session's lock. Runs on the connection's thread.
void ServeSessionPage(TIdHTTPDefaultSessionList& sessions, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response);

}  // namespace httpserver
