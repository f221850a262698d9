#include "app/StaticFiles.h"

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <vector>

#include "Protocols/IdCustomHTTPServer.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHTTPConditions.h"
#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdMimeTable.h"
#include "Protocols/IdURI.h"
#include "app/ContentCoding.h"
#include "app/FolderArchive.h"
#include "app/FolderListing.h"
#include "app/UploadPageAssets.h"
#include "app/WebRoot.h"
#include "app/sharing/AccessRules.h"
#include "app/sharing/SiteNames.h"
#include "core/IdIOHandlerSocket.h"
#include "core/IdSocketHandle.h"
#include "platform/OpenFileCache.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

std::string FileContentType(const TStaticFileSite& site, const std::string& fileName) {
  if (site.FileTypeTable == nullptr) return std::string(TIdMimeTable::kDefaultType);
  return site.FileTypeTable->TypeOfFile(fileName);
}

/// "ip:port" of the connection's peer, as the log lines name it.
std::string PeerText(const TIdContext& context) {
  std::string ip;
  int port = 0;
  ContextPeer(context, ip, port);
  return ip + ':' + std::to_string(port);
}

/// What tells this version of the file from others, sent with every answer about it: after the
/// other header lines, so that those keep their order.
void AddValidators(TIdHTTPResponseInfo& response, const TIdFileValidators& validators) {
  response.ExtraHeaders.Reserve(static_cast<std::size_t>(response.ExtraHeaders.Count()) + 3);
  response.ExtraHeaders.Add("Last-Modified: " + HttpDateText(UnixToDateTime(validators.ModifiedSeconds)));
  response.ExtraHeaders.Add("ETag: " + validators.ETag);
  response.ExtraHeaders.Add("Accept-Ranges: bytes");
}

/// Answers with the open file found for the request, as the request's conditions and ranges say:
/// 304 or 412 for a precondition, 416 for ranges outside the file, else the whole file or its
/// ranges (only the header for HEAD).
void SendFile(TIdContext& context, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
              const TStaticFileSite& site, TFileStream& file) {
  // One open file gives the size, the validators and the bytes, so they always agree.
  const std::string& fileName = file.FileName();
  const std::int64_t size = file.OpenedSize();
  const TIdFileValidators validators = TIdFileValidators::Of(size, file.OpenedModifiedNanoseconds());
  response.SetStatusCode(200);
  response.ContentType = FileContentType(site, fileName);
  const auto logServed = [&](std::int64_t sent) {
    if (site.AppendLog && request.CommandKind != hcHEAD) {
      site.AppendLog("Serving file " + fileName + " (" + std::to_string(size) + " bytes / " +
                     std::to_string(sent) + " bytes sent) to " + PeerText(context));
    }
  };
  if (site.Compression) {
    if (const std::optional<std::int64_t> coded =
            AnswerCodedFile(context, request, response, *site.Compression, file, validators)) {
      if (*coded >= 0) logServed(*coded);
      return;
    }
  }
  const bool getOrHead = request.CommandKind == hcGET || request.CommandKind == hcHEAD;
  const std::optional<std::vector<TIdByteRange>> ranges =
      ApplyValidatorsAndRanges(request, response, validators, size, {.GetOrHead = getOrHead});
  if (!ranges) return;
  logServed(response.SendFileRangesResponse(&context, file, *ranges));
}

/// What the request's file name leads to: the file, opened, when it can be (a folder's too), and
/// what one look at it found.
struct TFoundFile {
  std::unique_ptr<TFileStream> File;
  TFileFacts Facts;
};

/// Opens the name; a name that exists but cannot be opened is looked up instead, so that it is
/// still told apart from a missing one.
TFoundFile FindFile(const TStaticFileSite& site, const std::string& fileName) {
  TFoundFile found;
  int error = 0;
  found.File = site.OpenFiles ? site.OpenFiles->OpenForReading(fileName, error)
                              : TFileStream::OpenForReading(fileName, error);
  if (found.File) {
    found.Facts.Exists = true;
    found.Facts.Regular = found.File->OpenedRegular();
    found.Facts.Directory = found.File->OpenedDirectory();
    found.Facts.Device = static_cast<dev_t>(found.File->OpenedDevice());
    found.Facts.Inode = static_cast<ino_t>(found.File->OpenedInode());
    found.Facts.Size = found.File->OpenedSize();
  } else if (error != ENOENT && error != ENOTDIR) {
    found.Facts = FileFactsOf(fileName);
  }
  return found;
}

/// The part of `name` (expanded, inside the web root `root`, also expanded) below the root: "" for
/// the root itself, else "/a/b". An expanded name has no empty, "." or ".." segments.
std::string_view BelowRoot(std::string_view name, std::string_view root) {
  return root == "/" ? name : name.substr(root.size());
}

/// Whether the name below the web root (expanded: "" or "/a/b") passes through a hidden name: a
/// segment starting with a dot (".git", ".env", ".ssh"). ".well-known" as the first segment is
/// public, as clients look there for what a site publishes; dot names below it are hidden still.
/// With `finderFiles`, the files a Mac's Finder writes beside others on a drive (".DS_Store",
/// "._name") are not hidden either: it reads them back, though listings still leave them out.
bool IsHiddenName(std::string_view below, bool finderFiles) {
  bool first = true;
  while (!below.empty()) {
    below.remove_prefix(1);  // the "/" before the segment
    const std::size_t end = below.find('/');
    const std::string_view segment = below.substr(0, end);
    const bool finderFile = finderFiles && end == std::string_view::npos && IsFinderFile(segment);
    if (segment.starts_with('.') && !(first && segment == ".well-known") && !finderFile) return true;
    below.remove_prefix(segment.size());
    first = false;
  }
  return false;
}

/// A folder without index.html, with listings on (or a folder where the visitor may add files, with
/// uploads on): its page, or a redirect to the name with its slash, so that the links of the page
/// resolve inside the folder. `below` is the folder's name below the web root.
void AnswerFolder(TIdContext& context, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                  const TStaticFileSite& site, const std::string& folder, std::string_view below) {
  if (!request.DocumentPath.ends_with('/')) {
    response.SetStatusCode(301);
    // Made from the folder's own name, one "/" first and every segment percent-encoded: whatever
    // shape the request's target had (empty segments, backslashes, encoded dots or slashes), it is
    // a path on this server, never "//host/..." that a browser would take to another site.
    response.Location = EncodeUrlPath(below) + "/";
    if (!request.QueryText.empty()) response.Location += "?" + request.QueryText;
    response.BodyText = HTTPStandardPage(301, response.StatusText);
    return;
  }
  response.ContentType = "text/html; charset=utf-8";
  if (site.Access) {
    // What the visitor may do here decides what the page shows and offers.
    const std::optional<std::string> user = AcceptedUser(request);
    const std::string here = below.empty() ? std::string("/") : std::string(below);
    const TAccessRules& access = *site.Access;
    const TRights rights = access.RightsOf(user, here);
    TListingControls controls;
    controls.ShowEntries = site.ListFolders && (rights & kRightRead) != 0;
    controls.CanAdd = site.Uploads && (rights & kRightAdd) != 0;
    controls.CanDelete = site.Uploads && (rights & kRightDelete) != 0;
    controls.ArchiveLinks = site.Archives;
    // Files that may be read; folders also where the visitor may add (a drop box must be found).
    controls.ShowEntry = [&access, &user, below](const std::string& name, bool isFolder) {
      const TRights entry = access.RightsOf(user, std::string(below) + "/" + name);
      return (entry & kRightRead) != 0 || (isFolder && (entry & kRightAdd) != 0);
    };
    response.BodyText =
        UploadFolderPage(folder, request.DocumentPath, site.ProtectedFiles, site.ServeHidden, controls);
    response.ExtraHeaders.Add("Content-Security-Policy: " + std::string(kUploadPagePolicy));
  } else {
    response.BodyText =
        FolderListingPage(folder, request.DocumentPath, site.ProtectedFiles, site.ServeHidden, site.Archives);
  }
  if (site.AppendLog && request.CommandKind != hcHEAD) {
    site.AppendLog("Listing folder " + folder + " to " + PeerText(context));
  }
}

/// Whether a folder gets a page: listings on, or, with rules or uploads, a right that shows one (read
/// with listings on, or add with uploads on).
bool FolderHasPage(const TIdHTTPRequestInfo& request, const TStaticFileSite& site, std::string_view below) {
  if (!site.Access) return site.ListFolders;
  const TRights rights = site.Access->RightsOf(AcceptedUser(request), below.empty() ? "/" : below);
  return (site.ListFolders && (rights & kRightRead) != 0) || (site.Uploads && (rights & kRightAdd) != 0);
}

}  // namespace

std::optional<std::vector<TIdByteRange>> ApplyValidatorsAndRanges(const TIdHTTPRequestInfo& request,
                                                                  TIdHTTPResponseInfo& response,
                                                                  const TIdFileValidators& validators,
                                                                  std::int64_t size,
                                                                  const TValidatorsAndRangesRules& rules) {
  switch (EvaluatePreconditions(request.RawLines, rules.GetOrHead, validators)) {
    case TIdPrecondition::NotModified:
      response.SetStatusCode(304);
      response.ContentType.clear();
      if (rules.ETagOnlyIn304) {
        response.ExtraHeaders.Add("ETag: " + validators.ETag);
      } else {
        AddValidators(response, validators);
      }
      return std::nullopt;
    case TIdPrecondition::Failed:
      response.SetStatusCode(412);
      response.ContentType = "text/html";
      response.BodyText = HTTPStandardPage(412, response.StatusText);
      return std::nullopt;
    case TIdPrecondition::Proceed:
      break;
  }
  AddValidators(response, validators);
  std::vector<TIdByteRange> ranges;
  if (!rules.GetOrHead || request.RawLines.FindName("Range") < 0) return ranges;
  // A client whose copy is outdated gets the whole representation instead of pieces of another
  // version.
  if (!IfRangeHolds(request.RawLines.ValueByName("If-Range"), validators)) return ranges;
  TIdRangeSelection selection = SelectByteRanges(request.RawLines.ValueByName("Range"), size);
  if (selection.Outcome == TIdRangeSelection::Kind::Unsatisfiable) {
    response.SetStatusCode(416);
    response.ExtraHeaders.Add(Format("Content-Range: bytes */%" PRId64, size));
    response.ContentType = "text/html";
    response.BodyText = HTTPStandardPage(416, response.StatusText);
    return std::nullopt;
  }
  if (selection.Ranges.size() <= rules.MaxRanges) ranges = std::move(selection.Ranges);
  return ranges;
}

TSitePath ResolveSitePath(const TStaticFileSite& site, std::string_view documentPath) {
  TSitePath path;
  // A NUL byte would cut the name short at the system call: such a path names no file we serve.
  if (documentPath.find('\0') != std::string_view::npos) return path;
  path.FileName = MapDocumentPath(site.WebRoot, documentPath);  // expanded
  const std::string root = ExpandFileName(site.WebRoot);
  if (!IsInsideFolder(path.FileName, root)) return path;
  const std::string_view below = BelowRoot(path.FileName, root);
  path.Below = below.empty() ? std::string("/") : std::string(below);
  path.Outcome = !site.ServeHidden && IsHiddenName(below, site.WebDav) ? TSitePath::TOutcome::Hidden
                                                                       : TSitePath::TOutcome::Inside;
  return path;
}

std::optional<std::string> AcceptedUser(const TIdHTTPRequestInfo& request) {
  if (!request.HasAuthorization || request.AuthUsername.empty()) return std::nullopt;
  return request.AuthUsername;
}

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

void FillAuthChallenge(TIdHTTPResponseInfo& response) {
  response.BodyText = std::string(kAuthFailurePage);
  response.BasicRealm = std::string(kBasicRealm);
}

void FillMethodNotAllowed(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                          std::string_view allowedMethods) {
  response.ExtraHeaders.SetValueByName("Allow", allowedMethods);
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
  const TSitePath path = ResolveSitePath(site, request.DocumentPath);
  if (path.Outcome == TSitePath::TOutcome::Forbidden) {
    FillAccessDenied(response);
    return;
  }
  // Answered as a missing file, before anything is looked up, so that the answer tells nothing of
  // whether the name exists.
  if (path.Outcome == TSitePath::TOutcome::Hidden) {
    response.SetStatusCode(404);
    response.BodyText = NotFoundPage(response.StatusText);
    return;
  }
  std::string fileName = path.FileName;
  const std::string root = ExpandFileName(site.WebRoot);
  // One open of the name serves the folder test, the protection test, the existence test and
  // the answer.
  TFoundFile found = FindFile(site, fileName);
  // A visitor who may add but not read (a drop box) gets the upload page, never the folder's index.
  const bool mayRead =
      !site.Access || (site.Access->RightsOf(AcceptedUser(request), path.Below) & kRightRead) != 0;
  if (found.Facts.Directory && mayRead && site.Archives) {
    if (const std::optional<TArchiveFormat> format = RequestedArchiveFormat(request.QueryText)) {
      ServeFolderArchive(context, request, response, site, fileName, path.Below, *format);
      return;
    }
  }
  if (found.Facts.Directory && mayRead) {
    std::string index = ExpandFileName(fileName + "/index.html");
    TFoundFile indexFound = FindFile(site, index);
    if (indexFound.Facts.Regular) {
      fileName = std::move(index);
      found = std::move(indexFound);
    }
  }
  if (site.ProtectedFiles.Covers(fileName, found.Facts)) {
    FillAccessDenied(response);
    return;
  }
  if (found.Facts.Directory && FolderHasPage(request, site, BelowRoot(fileName, root))) {
    AnswerFolder(context, request, response, site, fileName, BelowRoot(fileName, root));
    return;
  }
  if (!found.Facts.Regular) {
    response.SetStatusCode(404);
    response.BodyText = NotFoundPage(response.StatusText);
    return;
  }

  try {
    // A file seen but not opened is opened here, and the system's reason is reported.
    if (!found.File) found.File = std::make_unique<TFileStream>(fileName, TFileStream::Mode::ReadDenyWrite);
    SendFile(context, request, response, site, *found.File);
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
