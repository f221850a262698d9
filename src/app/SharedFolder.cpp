#include "app/SharedFolder.h"

#include <memory>
#include <utility>
#include <vector>

#include "Protocols/IdCustomHTTPServer.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHTTPConditions.h"
#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdURI.h"
#include "app/UploadPageAssets.h"
#include "app/WebDav.h"
#include "app/sharing/MultipartReader.h"
#include "app/sharing/SiteWriter.h"
#include "core/IdContext.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// A file stored by an upload, as the JSON answer lists it.
struct TStoredFile {
  std::string Below;  // "/inbox/photo (1).jpg"
  std::int64_t Size = 0;
};

/// Who sent the request and what the upload has stored so far; shared by the body's sink and the
/// handlers of the form's parts.
struct TUploadState {
  std::optional<std::string> User;
  std::string Peer;    // "ip:port"
  std::string Target;  // below the web root: the file of a PUT, the folder of a form post
  std::vector<TStoredFile> Stored;
};

std::string WhoText(const TUploadState& state) {
  return (state.User ? *state.User : std::string("anonymous")) + " at " + state.Peer;
}

/// The body of an upload on its way in: hands every piece to the stream that stores it (the file of
/// a PUT, the form reader of a post), shows the progress in the connection's status, and turns a
/// refusal from below into the answer the client gets. Dropped unfinished (the client went away,
/// stalled or broke the framing), it logs the abandoned upload; what it holds removes its own
/// unfinished file.
class TUploadSink : public TStream {
 public:
  TUploadSink(std::unique_ptr<TStream> inner, std::shared_ptr<TUploadState> state,
              TIdConnectionStatus& status, TSharingLog log)
      : inner_(std::move(inner)), state_(std::move(state)), status_(status), log_(std::move(log)) {}
  ~TUploadSink() override {
    if (finished_ || !log_) return;
    try {
      log_("Upload to " + state_->Target + " abandoned after " + std::to_string(written_) + " bytes from " +
           WhoText(*state_));
    } catch (...) {
      // Nothing can be reported from a destructor.
    }
  }

  std::int64_t Read(void* /*buffer*/, std::int64_t /*count*/) override { return 0; }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    try {
      inner_->WriteBuffer(buffer, count);
    } catch (const EWriteRefused& refusal) {
      if (log_ && !refusal.Detail().empty())
        log_("Upload to " + state_->Target + " failed: " + refusal.Detail());
      throw EIdHTTPRequestRefused(refusal.Status(), refusal.Message(), refusal.Message());
    } catch (const EMultipartError& error) {
      throw EIdHTTPRequestRefused(error.Status(), error.Message(), error.Message());
    }
    written_ += count;
    status_.CountReceived(count);
    return count;
  }
  std::int64_t Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) override { return written_; }
  std::int64_t Size() override { return written_; }
  void SetSize(std::int64_t /*size*/) override {}

  TStream& Inner() { return *inner_; }
  TUploadState& State() { return *state_; }
  std::int64_t Written() const { return written_; }
  /// The upload ended as it should (stored, or refused with an answer): nothing to report as lost.
  void MarkFinished() { finished_ = true; }

 private:
  std::unique_ptr<TStream> inner_;
  std::shared_ptr<TUploadState> state_;
  TIdConnectionStatus& status_;
  TSharingLog log_;
  std::int64_t written_ = 0;
  bool finished_ = false;
};

void FillNotFound(TIdHTTPResponseInfo& response) {
  response.SetStatusCode(404);
  response.BodyText = NotFoundPage(response.StatusText);
}

bool Has(const TStaticFileSite& site, const std::optional<std::string>& user, const std::string& below,
         TRights wanted) {
  return (site.Access->RightsOf(user, below) & wanted) == wanted;
}

/// "/a" + "b/c" -> "/a/b/c"; "/" + "b" -> "/b".
std::string JoinBelow(const std::string& folder, std::string_view relative) {
  std::string joined = folder == "/" ? std::string() : folder;
  joined.append("/").append(relative);
  return joined;
}

std::string RelativeOf(const std::string& below) {
  return below.size() > 1 ? below.substr(1) : std::string();
}

/// The announced body length, or -1 (chunked, or no body).
std::int64_t AnnouncedLength(const TIdHTTPRequestInfo& request) {
  return request.ContentLengthGiven() ? request.ContentLength() : -1;
}

bool RefuseAsWriter(TIdHTTPResponseInfo& response, const EWriteRefused& refusal, const TSharingLog& log) {
  if (log && !refusal.Detail().empty()) log("Write refused: " + refusal.Detail());
  FillPlainText(response, refusal.Status(), refusal.Message());
  return false;
}

std::shared_ptr<TUploadState> NewState(TIdContext& context, const TIdHTTPRequestInfo& request,
                                       std::string target) {
  auto state = std::make_shared<TUploadState>();
  state->User = AcceptedUser(request);
  state->Peer = PeerOf(context);
  state->Target = std::move(target);
  return state;
}

void TakeBody(TIdContext& context, const TIdHTTPRequestInfo& request, TIdBodyReception& body,
              std::unique_ptr<TStream> inner, std::shared_ptr<TUploadState> state, const TSharingLog& log) {
  const std::int64_t announced = AnnouncedLength(request);
  if (log) {
    log("Upload to " + state->Target + " started by " + WhoText(*state) +
        (announced >= 0 ? " (" + std::to_string(announced) + " bytes announced)"
                        : std::string(" (length not announced)")));
  }
  context.Status().BeginRequestBody(announced);
  // The writer enforces the size limits itself, also for a body without a length.
  body = TIdBodyReception::Stream(
      std::make_unique<TUploadSink>(std::move(inner), std::move(state), context.Status(), log));
}

/// PUT of one file: its name, the right (add for a new file, delete for a replacement), the
/// conditions, then the file that receives the body.
bool DecidePut(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
               TIdBodyReception& body, const TStaticFileSite& site, const TSitePath& path,
               const TSharingLog& log) {
  if (path.Below == "/" || request.DocumentPath.ends_with('/')) {
    FillPlainText(response, 405, "A folder cannot be the target of PUT; name a file.");
    return false;
  }
  const std::optional<std::string> user = AcceptedUser(request);
  const std::string relative = path.Relative();
  const TEntryFacts facts = site.Writer->Look(relative);
  if (facts.Kind == TEntryKind::Folder || facts.Kind == TEntryKind::Other) {
    FillPlainText(response, 409, "A folder or other entry has that name.");
    return false;
  }
  const bool exists = facts.Kind == TEntryKind::File;
  const TRights wanted = exists ? kRightDelete : kRightAdd;
  if (!Has(site, user, path.Below, wanted)) {
    FillRightRefused(response, site, user, path.Below, wanted);
    return false;
  }
  // If-Match names a version of a file that must be there; If-None-Match: * wants none.
  if (exists) {
    const TIdFileValidators validators = TIdFileValidators::Of(facts.Size, facts.ModifiedNanoseconds);
    if (EvaluatePreconditions(request.RawLines, false, validators) == TIdPrecondition::Failed) {
      FillPlainText(response, 412, "The file is not the version the request's conditions name.");
      return false;
    }
  } else if (request.RawLines.FindName("If-Match") >= 0) {
    FillPlainText(response, 412, "The file the request's conditions name does not exist.");
    return false;
  }
  try {
    auto file = site.Writer->BeginFile(relative, exists ? TCreateMode::Replace : TCreateMode::New, false,
                                       AnnouncedLength(request));
    TakeBody(context, request, body, std::move(file), NewState(context, request, path.Below), log);
  } catch (const EWriteRefused& refusal) {
    return RefuseAsWriter(response, refusal, log);
  }
  return true;
}

/// A multipart post to a folder: each file part becomes a file there as it arrives.
bool DecideUploadPost(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                      TIdBodyReception& body, const TStaticFileSite& site, const TSitePath& path,
                      std::string boundary, const TSharingLog& log) {
  const std::optional<std::string> user = AcceptedUser(request);
  const TRights rights = site.Access->RightsOf(user, path.Below);
  if ((rights & (kRightAdd | kRightDelete)) == 0) {
    FillRightRefused(response, site, user, path.Below, kRightAdd);
    return false;
  }
  const std::int64_t announced = AnnouncedLength(request);
  if (announced > 0 && announced > site.Writer->SpaceLeft(path.Relative())) {
    FillPlainText(response, 507, "Not enough free space for this upload.");
    return false;
  }
  auto state = NewState(context, request, path.Below);
  // The handlers ask the reader for the fields before the part ("replace"): they learn of it once made.
  auto readerRef = std::make_shared<TMultipartReader*>(nullptr);
  const std::shared_ptr<TSiteWriter> writer = site.Writer;
  const std::shared_ptr<const TAccessRules> access = site.Access;
  TMultipartReader::THandlers handlers;
  handlers.OnFileBegin = [writer, access, state,
                          readerRef](const TMultipartPartHead& head) -> std::unique_ptr<TStream> {
    if (!head.FileName || head.FileName->empty()) return nullptr;  // a file input left empty
    const std::string& name = *head.FileName;
    const std::string below = JoinBelow(state->Target, name);
    const TRights rights = access->RightsOf(state->User, below);
    if ((rights & kRightAdd) == 0) throw EWriteRefused(403, "You may not add files to this folder.");
    const bool replace = (rights & kRightDelete) != 0 && (*readerRef)->Field("replace") == "1";
    return writer->BeginFile(RelativeOf(below), replace ? TCreateMode::Replace : TCreateMode::FreeName,
                             name.find('/') != std::string::npos, -1);
  };
  handlers.OnFileEnd = [state, log, onFileReceived = site.OnFileReceived](const TMultipartPartHead& /*head*/,
                                                                          std::unique_ptr<TStream> stream) {
    auto* file = dynamic_cast<TPendingFile*>(stream.get());
    if (file == nullptr) return;
    const std::int64_t size = file->BytesWritten();
    const std::string stored = "/" + file->Commit();
    state->Stored.push_back({stored, size});
    if (log) log("Received " + stored + " (" + std::to_string(size) + " bytes) from " + WhoText(*state));
    if (onFileReceived) onFileReceived(stored, size);
  };
  auto reader = std::make_unique<TMultipartReader>(std::move(boundary), std::move(handlers));
  *readerRef = reader.get();
  TakeBody(context, request, body, std::move(reader), std::move(state), log);
  return true;
}

/// DELETE: the right to delete at the path and everywhere below it; never the web root.
bool DecideDelete(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response, const TStaticFileSite& site,
                  const TSitePath& path) {
  if (path.Below == "/") {
    FillPlainText(response, 403, "The shared folder itself cannot be deleted.");
    return false;
  }
  const std::optional<std::string> user = AcceptedUser(request);
  if (!site.Access->GrantsThroughout(user, path.Below, kRightDelete)) {
    FillRightRefused(response, site, user, path.Below, kRightDelete);
    return false;
  }
  return true;
}

/// Whether a multipart post to this path is an upload: uploads on and the path an existing folder.
std::optional<std::string> UploadBoundary(const TIdHTTPRequestInfo& request, const TStaticFileSite& site,
                                          const TSitePath& path) {
  if (request.CommandKind != hcPOST || !site.Uploads || !site.Writer) return std::nullopt;
  std::optional<std::string> boundary = MultipartBoundary(request.ContentType);
  if (!boundary) return std::nullopt;
  if (site.Writer->Look(path.Relative()).Kind != TEntryKind::Folder) return std::nullopt;
  return boundary;
}

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string json = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      json += "\\u00";
      json += kHex[byte >> 4];
      json += kHex[byte & 0x0F];
    } else {
      json += c;
    }
  }
  return json + "\"";
}

std::string StoredFilesJson(const std::vector<TStoredFile>& files) {
  std::string json = "{\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TStoredFile& file = files[i];
    if (i > 0) json += ',';
    const std::size_t slash = file.Below.rfind('/');
    json += "{\"name\":" + JsonString(file.Below.substr(slash + 1)) +
            ",\"path\":" + JsonString(EncodeUrlPath(file.Below)) + ",\"size\":" + std::to_string(file.Size) +
            "}";
  }
  return json + "]}\n";
}

bool WantsJson(const TIdHTTPRequestInfo& request) {
  return LowerCase(request.Accept).find("application/json") != std::string::npos;
}

/// The fields of the page's small forms: a new folder, or an entry to remove, in the folder posted to.
void ApplyFormFields(TMultipartReader& reader, TUploadState& state, const TStaticFileSite& site,
                     const TSharingLog& log) {
  if (const std::optional<std::string> name = reader.Field("mkdir"); name && !name->empty()) {
    const std::string below = JoinBelow(state.Target, *name);
    if (name->find('/') != std::string::npos) throw EWriteRefused(400, "A folder name cannot hold \"/\".");
    if ((site.Access->RightsOf(state.User, below) & kRightAdd) == 0) {
      throw EWriteRefused(403, "You may not add folders here.");
    }
    site.Writer->MakeFolder(RelativeOf(below));
    if (log) log("Folder " + below + " made by " + WhoText(state));
  }
  if (const std::optional<std::string> name = reader.Field("delete"); name && !name->empty()) {
    const std::string below = JoinBelow(state.Target, *name);
    if (name->find('/') != std::string::npos) throw EWriteRefused(400, "A name to delete cannot hold \"/\".");
    if (!site.Access->GrantsThroughout(state.User, below, kRightDelete)) {
      throw EWriteRefused(403, "You may not delete here.");
    }
    const std::vector<std::string> left = site.Writer->Remove(RelativeOf(below));
    if (!left.empty()) throw EWriteRefused(403, "Some entries could not be deleted.");
    if (log) log("Deleted " + below + " by " + WhoText(state));
  }
}

}  // namespace

std::string PeerOf(const TIdContext& context) {
  std::string ip;
  int port = 0;
  ContextPeer(context, ip, port);
  return ip + ':' + std::to_string(port);
}

void FillPlainText(TIdHTTPResponseInfo& response, int status, std::string_view text) {
  response.SetStatusCode(status);
  response.ContentType = "text/plain; charset=utf-8";
  response.BodyText = std::string(text) + "\n";
}

void FillRightRefused(TIdHTTPResponseInfo& response, const TStaticFileSite& site,
                      const std::optional<std::string>& user, const std::string& below, TRights wanted) {
  if (!user && site.Access->CredentialsCouldGrant(below, wanted)) {
    FillAuthChallenge(response);
    return;
  }
  FillAccessDenied(response);
}

bool FromOtherOrigin(const TIdHTTPRequestInfo& request, bool secure) {
  if (SameText(request.RawLines.ValueByName("Sec-Fetch-Site"), "cross-site")) return true;
  if (request.RawLines.FindName("Origin") < 0) return false;
  const std::string origin = LowerCase(request.RawLines.ValueByName("Origin"));
  const std::string own = (secure ? "https://" : "http://") + LowerCase(request.Host);
  // A default port may be left out of either.
  const std::string defaultPort = secure ? ":443" : ":80";
  const auto withoutDefaultPort = [&defaultPort](std::string text) {
    if (text.ends_with(defaultPort)) text.resize(text.size() - defaultPort.size());
    return text;
  };
  return withoutDefaultPort(origin) != withoutDefaultPort(own);
}

std::string_view AllowedMethods(bool uploads) {
  return uploads ? std::string_view("GET, HEAD, POST, PUT, DELETE") : kAllowedMethods;
}

bool AnswerUploadPageAsset(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  std::string_view bytes;
  std::string_view contentType;
  if (!FindUploadPageAsset(request.DocumentPath, bytes, contentType)) return false;
  response.ContentType = std::string(contentType);
  response.BodyText = std::string(bytes);
  response.ExtraHeaders.Add("Cache-Control: no-cache");
  return true;
}

bool DecideSharedRequest(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                         TIdBodyReception& body, const TStaticFileSite& site, const TSharingLog& log) {
  if (!site.Access) return true;
  // The folder page's own script and style sheet are for anyone who may see a folder page.
  if (request.DocumentPath.starts_with(kUploadAssetPrefix) &&
      (request.CommandKind == hcGET || request.CommandKind == hcHEAD)) {
    return true;
  }
  const TSitePath path = ResolveSitePath(site, request.DocumentPath);
  const bool changes =
      site.Uploads && site.Writer && (request.CommandKind == hcPUT || request.CommandKind == hcDELETE);
  std::optional<std::string> boundary;
  if (path.Outcome == TSitePath::TOutcome::Inside) boundary = UploadBoundary(request, site, path);
  if (changes || boundary) {
    if (path.Outcome == TSitePath::TOutcome::Forbidden) {
      FillAccessDenied(response);
      return false;
    }
    if (path.Outcome == TSitePath::TOutcome::Hidden) {
      FillNotFound(response);
      return false;
    }
    if (site.ProtectedFiles.Covers(path.FileName)) {
      FillAccessDenied(response);
      return false;
    }
    // A page elsewhere must not make a visitor's browser change files with the visitor's rights.
    if (FromOtherOrigin(request, site.Secure)) {
      FillPlainText(response, 403, "Changes are accepted only from this server's own pages.");
      return false;
    }
    if (request.CommandKind == hcPUT) return DecidePut(context, request, response, body, site, path, log);
    if (request.CommandKind == hcDELETE) return DecideDelete(request, response, site, path);
    return DecideUploadPost(context, request, response, body, site, path, std::move(*boundary), log);
  }
  // Reading: the read right, or for a folder the right to add (a drop box shows its upload page).
  if (path.Outcome != TSitePath::TOutcome::Inside) return true;  // answered as before: 403 or 404
  if (request.CommandKind != hcGET && request.CommandKind != hcHEAD && request.CommandKind != hcPOST)
    return true;
  const std::optional<std::string> user = AcceptedUser(request);
  const TRights rights = site.Access->RightsOf(user, path.Below);
  if ((rights & kRightRead) != 0) return true;
  if (site.Uploads && (rights & kRightAdd) != 0 && DirectoryExists(path.FileName)) return true;
  FillRightRefused(response, site, user, path.Below, kRightRead);
  return false;
}

bool AnswerSharedCommandOther(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                              const TStaticFileSite& site, const TSharingLog& log) {
  if (!site.Uploads || !site.Writer) return false;
  if (request.CommandKind == hcPUT) {
    auto* sink = dynamic_cast<TUploadSink*>(request.RequestBody.get());
    if (sink == nullptr) return false;
    auto& file = dynamic_cast<TPendingFile&>(sink->Inner());
    TUploadState& state = sink->State();
    try {
      const std::string stored = "/" + file.Commit();
      sink->MarkFinished();
      const std::int64_t size = file.BytesWritten();
      if (file.Replaced()) {
        response.SetStatusCode(204);
      } else {
        response.SetStatusCode(201);
        response.Location = EncodeUrlPath(stored);
        FillPlainText(response, 201, "Stored " + stored);
      }
      if (log) log("Received " + stored + " (" + std::to_string(size) + " bytes) from " + WhoText(state));
      if (site.OnFileReceived) site.OnFileReceived(stored, size);
    } catch (const EWriteRefused& refusal) {
      sink->MarkFinished();
      RefuseAsWriter(response, refusal, log);
    }
    return true;
  }
  if (request.CommandKind == hcDELETE) {
    const TSitePath path = ResolveSitePath(site, request.DocumentPath);
    try {
      const std::vector<std::string> left = site.Writer->Remove(path.Relative());
      ForgetDavLocks(site, path.Below);
      if (!left.empty()) {
        // A drive's client learns which entries stayed; a browser or a script gets the reason.
        if (site.WebDav) {
          FillDavFailures(response, left, 403);
        } else {
          FillPlainText(response, 403, "Some entries could not be deleted.");
        }
        return true;
      }
      response.SetStatusCode(204);
      if (log) {
        const auto state = NewState(context, request, path.Below);
        log("Deleted " + path.Below + " by " + WhoText(*state));
      }
    } catch (const EWriteRefused& refusal) {
      RefuseAsWriter(response, refusal, log);
    }
    return true;
  }
  return false;
}

bool AnswerUploadPost(TIdContext& /*context*/, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                      const TStaticFileSite& site, const TSharingLog& log) {
  auto* sink = dynamic_cast<TUploadSink*>(request.RequestBody.get());
  if (sink == nullptr || request.CommandKind != hcPOST) return false;
  auto& reader = dynamic_cast<TMultipartReader&>(sink->Inner());
  TUploadState& state = sink->State();
  sink->MarkFinished();
  try {
    reader.Finish();
    ApplyFormFields(reader, state, site, log);
  } catch (const EMultipartError& error) {
    FillPlainText(response, error.Status(), error.Message());
    return true;
  } catch (const EWriteRefused& refusal) {
    RefuseAsWriter(response, refusal, log);
    return true;
  }
  if (WantsJson(request)) {
    response.SetStatusCode(state.Stored.empty() ? 200 : 201);
    response.ContentType = "application/json";
    response.BodyText = StoredFilesJson(state.Stored);
    return true;
  }
  response.SetStatusCode(303);
  response.Location = EncodeUrlPath(state.Target == "/" ? "/" : state.Target + "/");
  response.BodyText = HTTPStandardPage(303, response.StatusText);
  return true;
}

}  // namespace httpserver
