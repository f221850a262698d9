/*
 * Builds an HTML page about the request's session in one string and moves it into the response at
 * the end. A request to close comes first and ends the session; otherwise an existing session
 * takes in a posted pair and is then displayed, and without a session a short notice appears.
 * Session data is touched only under the session's lock, and the values inserted into the page go
 * through HtmlEscape.
 */
#include "app/SessionPage.h"

#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdHTTPSession.h"
#include "platform/SysUtils.h"

namespace httpserver {

// Works in a single pass, so inserted references are not escaped again, while "&lt;" in the input
// becomes "&amp;lt;". Apostrophes stay as they are, so an attribute that holds the result must be
// in double quotes.
std::string HtmlEscape(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

void ServeSessionPage(TIdHTTPDefaultSessionList& sessions, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response) {
  response.ContentType = "text/HTML";
  std::string page = "<html><head><title>Virtual folder</title></head><body>";

  if (SameText(request.Param("action"), "close")) {
    if (TIdHTTPSessionPtr session = request.Session) sessions.FinishSession(*session);
    // Request and response both refer to the session; clearing both keeps later steps from using
    // one that has ended.
    request.Session.reset();
    response.Session.reset();
    page += "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>";
  } else if (TIdHTTPSessionPtr session = request.Session) {
    const std::string paramName = request.Param("ParamName");
    // An empty name means that no pair was posted, as on a plain visit, and nothing is stored. The
    // pair goes in before the table is built, so the page already shows it.
    if (!paramName.empty()) {
      auto lock = session->LockData();
      session->SessionData.SetValues(paramName, request.Param("Param"));
    }
    page += "<h1>Session informations</h1>";
    {
      // This is a second, separate lock: the first ended with the block above. Holding it across
      // the table makes the counter and the raw data come from the same state.
      auto lock = session->LockData();
      page += "<table border=1>";
      page += "<tr><td>SessionID</td><td>" + HtmlEscape(session->SessionID()) + "</td></tr>";
      page += "<tr><td>Number of page requested during this session</td><td>" +
              HtmlEscape(session->SessionData.Values("NumViews")) + "</td></tr>";
      page += "<tr><td>Session data (raw)</td><td><pre>" + HtmlEscape(session->SessionData.Text()) +
              "</pre></td></tr>";
      page += "</table>";
      page += "<h1>Tools:</h1>";
      page += "<h2>Add new parameter</h2>";
      page += "<form method=\"POST\">";
      page += "<p>Name: <input type=\"text\" Name=\"ParamName\"></p>";
      page += "<p>value: <input type=\"text\" Name=\"Param\"></p>";
      page += "<p><input type=\"Submit\"><input type=\"reset\"></p>";
      page += "</form>";
      page += "<h2>Other:</h2>";
      // The path comes from the request and lands inside a quoted attribute, where a bare quote
      // would end the link early.
      page += "<p><a href=\"" + HtmlEscape(request.DocumentPath) +
              "?action=close\">Close current session</a></p>";
    }
  } else {
    page += "<p color=#FF000>No session</p>";
  }

  page += "</body></html>";
  response.BodyText = std::move(page);
}

}  // namespace httpserver
