#include "app/StaticFiles.h"

#include <cinttypes>

#include "Protocols/IdCustomHTTPServer.h"
#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdMimeTable.h"
#include "app/WebRoot.h"
#include "core/IdIOHandlerSocket.h"
#include "core/IdSocketHandle.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

std::string FileContentType(const TStaticFileSite& site, const std::string& fileName) {
  if (site.FileTypeTable == nullptr) return std::string(TIdMimeTable::kDefaultType);
  return site.FileTypeTable->TypeOfFile(fileName);
}

/// Answers with the file found for the request: its size for HEAD, else the whole file.
void SendFile(TIdContext& context, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
              const TStaticFileSite& site, const std::string& fileName, const TFileFacts& facts) {
  if (SameText(request.CommandText, "HEAD")) {
    TFileStream file(fileName, TFileStream::Mode::ReadDenyWrite);
    response.SetStatusCode(200);
    response.ContentType = FileContentType(site, fileName);
    response.SetContentLength(file.Size());
    return;
  }

  response.ContentType = FileContentType(site, fileName);
  const std::int64_t sent = response.SendFileResponse(&context, fileName);
  if (site.AppendLog) {
    std::string ip;
    int port = 0;
    ContextPeer(context, ip, port);
    site.AppendLog("Serving file " + fileName +
                   Format(" (%" PRId64 " bytes / %" PRId64 " bytes sent) to ", facts.Size, sent) + ip +
                   Format(":%d", port));
  }
}

}  // namespace

std::string NotFoundPage(std::string_view statusText) {
  std::string page = "<html><head><title>Error</title></head><body><h1>";
  page.append(statusText);
  page += "</h1></body></html>";
  return page;
}

void FillAccessDenied(TIdHTTPResponseInfo& response) {
  response.BodyText = std::string(kAccessDeniedPage);
  response.SetStatusCode(403);
}

void FillMethodNotAllowed(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  response.ExtraHeaders.SetValueByName("Allow", kAllowedMethods);
  if (SameText(request.CommandText, "OPTIONS")) {
    response.SetStatusCode(204);
    return;
  }
  response.SetStatusCode(405);
  // The status table's wording for 405 differs in letter case from the usual reason phrase.
  response.StatusText = "Method Not Allowed";
  response.BodyText = NotFoundPage(response.StatusText);
}

void ContextPeer(const TIdContext& context, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  const TIdTCPConnection* connection = context.Connection();
  if (connection == nullptr || connection->SocketHandler() == nullptr) return;
  const TIdSocketHandle* binding = connection->SocketHandler()->Binding();
  if (binding == nullptr) return;
  ip = binding->RemoteIP();
  port = binding->RemotePort();
}

void ServeStaticFile(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                     const TStaticFileSite& site) {
  // A NUL byte would cut the name short at the system call: such a path names no file we serve.
  if (request.DocumentPath.find('\0') != std::string::npos) {
    FillAccessDenied(response);
    return;
  }
  std::string fileName = MapDocumentPath(site.WebRoot, request.DocumentPath);
  if (!IsInsideWebRoot(fileName, site.WebRoot)) {
    FillAccessDenied(response);
    return;
  }
  // One look at the name serves the folder test, the protection test and the existence test.
  TFileFacts facts = FileFactsOf(fileName);
  if (facts.Directory) {
    std::string index = ExpandFileName(fileName + "/index.html");
    const TFileFacts indexFacts = FileFactsOf(index);
    if (indexFacts.Regular) {
      fileName = std::move(index);
      facts = indexFacts;
    }
  }
  if (IsProtectedFile(fileName, facts, site.ProtectedFiles)) {
    FillAccessDenied(response);
    return;
  }
  if (!facts.Regular) {
    response.SetStatusCode(404);
    response.BodyText = NotFoundPage(response.StatusText);
    return;
  }

  try {
    SendFile(context, request, response, site, fileName, facts);
  } catch (const EFOpenError& error) {
    if (response.HeaderSent()) throw;
    // The system's message names the server's path: it is for the operator, not the visitor.
    if (site.AppendLog) site.AppendLog("File could not be read: " + error.Message());
    response.SetStatusCode(500);
    response.ContentType = "text/html";
    response.SetContentLength(-1);
    response.BodyText = std::string(kFileUnreadablePage);
  }
}

}  // namespace httpserver
