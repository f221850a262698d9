/*
 * Serves WebDAV for a static file site in two stages. DecideDavRequest runs first: it resolves the
 * path, tests origin, rights, the If header and locks, and chooses how a body is received.
 * AnswerDavRequest then resolves the path again and carries out the method without repeating most
 * of those tests, so it relies on the first stage having let the request through. Changes go
 * through site.Writer and locks through site.Locks, and both stages step aside when either is
 * absent or WebDAV is off. PROPFIND writes its answer straight to the connection, while the other
 * multistatus answers are collected in a spill stream first.
 */
#include "app/WebDav.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocols/IdCustomHTTPServer.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHTTPConditions.h"
#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdMimeTable.h"
#include "Protocols/IdStreamedBody.h"
#include "Protocols/IdURI.h"
#include "app/FolderEntries.h"
#include "app/SpillStream.h"
#include "app/sharing/DavIfHeader.h"
#include "app/sharing/DavLocks.h"
#include "app/sharing/DavXml.h"
#include "app/sharing/DavXmlWriter.h"
#include "app/sharing/DeadProperties.h"
#include "app/sharing/PropertylessFiles.h"
#include "app/sharing/SiteWriter.h"
#include "core/IdContext.h"
#include "core/IdIOHandler.h"
#include "core/IdTCPConnection.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

constexpr std::string_view kDav = "DAV:";
/// What OPTIONS answers for every resource while WebDAV is on.
constexpr std::string_view kDavMethods =
    "OPTIONS, GET, HEAD, POST, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";
// The Allow list while uploads are off, sent both by OPTIONS and with the 405 that
// DecideDavRequest gives to a change.
constexpr std::string_view kDavReadMethods = "OPTIONS, GET, HEAD, POST, PROPFIND";

/// The live properties, in the order allprop lists them.
enum class TLive {
  // The numeric value of each enumerator is an index into kLiveProperties and into
  // TPropfindWriter's tags, so a new one must take the same position in all the lists.
  ResourceType,
  GetContentLength,
  GetLastModified,
  GetETag,
  GetContentType,
  CreationDate,
  DisplayName,
  SupportedLock,
  LockDiscovery
};
constexpr std::string_view kLiveProperties[] = {"resourcetype", "getcontentlength", "getlastmodified",
                                                "getetag",      "getcontenttype",   "creationdate",
                                                "displayname",  "supportedlock",    "lockdiscovery"};
// Entry i here belongs to name i in kLiveProperties. The assertion below compares only the two
// sizes; the order has to be kept by hand.
constexpr TLive kAllLive[] = {TLive::ResourceType, TLive::GetContentLength, TLive::GetLastModified,
                              TLive::GetETag,      TLive::GetContentType,   TLive::CreationDate,
                              TLive::DisplayName,  TLive::SupportedLock,    TLive::LockDiscovery};
static_assert(std::size(kAllLive) == std::size(kLiveProperties),
              "a name for each live property, in its order");

/// The live property a name in DAV: stands for, if it is one.
std::optional<TLive> LiveOf(const TDavPropName& name) {
  // A property with a familiar local name in another namespace is not live; it is treated as a
  // dead property that clients may store.
  if (name.Namespace != kDav) return std::nullopt;
  const auto found = std::find(std::begin(kLiveProperties), std::end(kLiveProperties), name.Name);
  if (found == std::end(kLiveProperties)) return std::nullopt;
  // The position of the name selects the value: "getetag" is found at index 3, and kAllLive[3] is
  // TLive::GetETag.
  return kAllLive[found - std::begin(kLiveProperties)];
}

bool IsLive(const TDavPropName& name) {
  return LiveOf(name).has_value();
}

enum class TDavMethod { None, Propfind, Proppatch, Mkcol, Copy, Move, Lock, Unlock };

// The comparison is case-sensitive, so "propfind" gives None. None also stands for methods such as
// GET, PUT and DELETE, which are not answered here.
TDavMethod DavMethodOf(std::string_view method) {
  if (method == "PROPFIND") return TDavMethod::Propfind;
  if (method == "PROPPATCH") return TDavMethod::Proppatch;
  if (method == "MKCOL") return TDavMethod::Mkcol;
  if (method == "COPY") return TDavMethod::Copy;
  if (method == "MOVE") return TDavMethod::Move;
  if (method == "LOCK") return TDavMethod::Lock;
  if (method == "UNLOCK") return TDavMethod::Unlock;
  return TDavMethod::None;
}

/// Depth: 0, 1 or infinity (-1); `fallback` when absent; nullopt when it cannot be read.
std::optional<int> DepthOf(const TIdHTTPRequestInfo& request, int fallback) {
  // Presence is tested apart from the value: a missing header yields the fallback, but a header
  // that is present and empty matches none of the values below and yields nullopt.
  if (request.RawLines.FindName("Depth") < 0) return fallback;
  const std::string value = LowerCase(Trim(request.RawLines.ValueByName("Depth")));
  if (value == "0") return 0;
  if (value == "1") return 1;
  if (value == "infinity") return -1;
  return std::nullopt;
}

/// Overwrite: T (the default) or F.
std::optional<bool> OverwriteOf(const TIdHTTPRequestInfo& request) {
  // As with Depth, only a missing header takes the default; an empty one is unreadable and leads
  // to a 400 in AnswerCopyOrMove.
  if (request.RawLines.FindName("Overwrite") < 0) return true;
  const std::string value = Trim(request.RawLines.ValueByName("Overwrite"));
  if (value == "T" || value == "t") return true;
  if (value == "F" || value == "f") return false;
  return std::nullopt;
}

// The writer takes names without the leading slash: "/a/b" becomes "a/b", and the root "/" becomes
// the empty string.
std::string RelativeOf(const std::string& below) {
  return below.size() > 1 ? below.substr(1) : std::string();
}

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, which is why IfAndLocksAllow
// leaves it out before asking for the parent.
std::string ParentOf(const std::string& below) {
  const std::size_t slash = below.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : below.substr(0, slash);
}

/// The href of a resource: its path percent-encoded, a folder with its slash.
std::string HrefOf(const std::string& below, bool folder) {
  // The root already ends in a slash, so the test keeps it from becoming "//".
  std::string href = EncodeUrlPath(below);
  if (folder && !href.ends_with('/')) href += '/';
  return href;
}

/// The status and type of a 207 answer.
void SetMultistatus(TIdHTTPResponseInfo& response) {
  response.SetStatusCode(207);
  response.StatusText = "Multi-Status";
  response.ContentType = "application/xml; charset=utf-8";
}

// A finished multistatus document as the 207 answer.
void FillMultistatus(TIdHTTPResponseInfo& response, std::unique_ptr<TSpillStream> body) {
  // The response takes ownership of the stream, so the document must be finished before it is
  // handed over.
  SetMultistatus(response);
  response.SetBodyStream(std::move(body));
}

// The condition is the name of the precondition that failed, such as lock-token-submitted. The
// hrefs name the resources that stand in the way; callers pass them already percent-encoded by
// HrefOf.
void FillDavError(TIdHTTPResponseInfo& response, int status, std::string_view condition,
                  const std::vector<std::string>& hrefs = {}) {
  response.SetStatusCode(status);
  response.ContentType = "application/xml; charset=utf-8";
  response.BodyText = DavErrorBody(condition, hrefs);
}

// Nanoseconds since the Unix epoch as a UTC time in whole seconds: 1500000000 gives
// 1970-01-01T00:00:01Z. A time that gmtime_r cannot represent gives an empty string.
std::string IsoTime(std::int64_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) return {};
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

/// The destination of COPY and MOVE, as a path below the web root; the status to answer otherwise
/// (400 missing or unreadable, 502 another server, 403 outside the root, 404 a hidden name).
struct TDestination {
  // Zero means that Path can be used. Any other value is the HTTP status to answer, and Path may
  // then still be empty.
  int Status = 0;
  TSitePath Path;
};

TDestination DestinationOf(const TIdHTTPRequestInfo& request, const TStaticFileSite& site) {
  TDestination destination;
  std::string target = Trim(request.RawLines.ValueByName("Destination"));
  if (target.empty()) {
    destination.Status = 400;
    return destination;
  }
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string::npos) {
      destination.Status = 400;
      return destination;
    }
    const std::size_t pathStart = target.find('/', scheme + 3);
    const std::string authority = target.substr(
        scheme + 3, pathStart == std::string::npos ? std::string::npos : pathStart - scheme - 3);
    // A port written in the URL is part of the authority and takes part in the comparison.
    if (!SameText(authority, request.Host)) {
      destination.Status = 502;  // another server: not ours to write to
      return destination;
    }
    // A URL that ends after the authority means the root.
    target = pathStart == std::string::npos ? std::string("/") : target.substr(pathStart);
  }
  // The query and fragment are cut before decoding, so that an encoded %3F or %23 stays part of
  // the file name instead of ending it.
  const std::size_t query = target.find_first_of("?#");
  if (query != std::string::npos) target.resize(query);
  destination.Path = ResolveSitePath(site, DecodeUrlEscapes(target));
  if (destination.Path.Outcome == TSitePath::TOutcome::Forbidden) destination.Status = 403;
  if (destination.Path.Outcome == TSitePath::TOutcome::Hidden) destination.Status = 404;
  return destination;
}

TEntryFacts Look(const TStaticFileSite& site, const std::string& below) {
  return site.Writer->Look(RelativeOf(below));
}

// Built from size and modification time, the same two values that PROPFIND puts into getetag.
// Folders and missing resources have no tag and give an empty string.
std::string ETagOf(const TEntryFacts& facts) {
  if (facts.Kind != TEntryKind::File) return {};
  return TIdFileValidators::Of(facts.Size, facts.ModifiedNanoseconds).ETag;
}

/// What a change to `below` must pass: the locks of the resource (and, `recursive`, of everything
/// below it; `parentToo`, of the folder that gains or loses it as a member).
struct TLockedScope {
  // When false, the lock test is skipped and the other two members have no effect.
  bool Change = false;
  bool Recursive = false;
  bool ParentToo = false;
};

/// The If header, evaluated for the request's own resource (`evaluate`; a COPY or MOVE destination
/// only takes the tokens it submits), and the locks of a change to `below`. Fills the answer and
/// returns false when the request may not go on.
bool IfAndLocksAllow(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                     const TStaticFileSite& site, const std::string& below, TLockedScope scope,
                     bool evaluate) {
  std::optional<TIfHeader> header;
  std::vector<std::string> submitted;
  if (request.RawLines.FindName("If") >= 0) {
    // An unreadable header is refused even when its conditions are not to be evaluated, because
    // the submitted tokens could not be known.
    header = ParseIfHeader(request.RawLines.ValueByName("If"));
    if (!header) {
      FillPlainText(response, 400, "The If header cannot be read.");
      return false;
    }
    submitted = SubmittedLockTokens(*header);
  }
  if (evaluate && header) {
    // Called for the resources the If header asks about, which may be others than the request's
    // own. The tokens include those of locks on folders above that cover the resource, so a client
    // may name a lock taken further up.
    const auto stateOf = [&site](std::string_view path) {
      TIfResourceState state;
      const std::string resource(path);
      state.ETag = ETagOf(Look(site, resource));
      for (const TDavLock& lock : site.Locks->LocksCovering(resource)) state.LockTokens.push_back(lock.Token);
      return state;
    };
    const std::string authority = request.Host;
    const auto pathOfTag = [&authority](std::string_view tag) { return IfTagPath(tag, authority); };
    if (!EvaluateIfHeader(*header, below, stateOf, pathOfTag)) {
      FillPlainText(response, 412, "The conditions of the If header do not hold.");
      return false;
    }
  }
  // Requests that change nothing at this path, such as PROPFIND, end here: a lock hinders changes
  // and not reading.
  if (!scope.Change) return true;
  // The result is the path to report in the 423 answer, or nothing when the submitted tokens
  // suffice. The parent is asked without recursion, since gaining or losing one member does not
  // change its other members. A DELETE of /a/b thus asks about /a/b with everything below it, and
  // then about /a alone.
  std::optional<std::string> locked = site.Locks->MissingToken(below, scope.Recursive, submitted);
  if (!locked && scope.ParentToo && below != "/")
    locked = site.Locks->MissingToken(ParentOf(below), false, submitted);
  if (locked) {
    FillDavError(response, 423, "lock-token-submitted", {HrefOf(*locked, false)});
    return false;
  }
  return true;
}

/// Rights for the DAV method at the request's path (and, for COPY and MOVE, at the destination).
bool DavRightsAllow(TDavMethod method, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                    const TStaticFileSite& site, const TSitePath& path) {
  // No value means an anonymous visitor, whose rights are looked up in the same way.
  const std::optional<std::string> user = AcceptedUser(request);
  // Each bit in `wanted` must be granted, hence the comparison with `wanted` instead of with zero.
  // With `throughout` the whole subtree has to grant them. A refusal fills the response here, so
  // callers need only return the result.
  const auto require = [&](const std::string& below, TRights wanted, bool throughout) {
    const bool granted = throughout ? site.Access->GrantsThroughout(user, below, wanted)
                                    : (site.Access->RightsOf(user, below) & wanted) == wanted;
    if (!granted) FillRightRefused(response, site, user, below, wanted);
    return granted;
  };
  switch (method) {
    case TDavMethod::Propfind:
      return require(path.Below, kRightRead, false);
    // LOCK asks for the right to add because AnswerLock creates an empty file when nothing exists
    // at the path.
    case TDavMethod::Proppatch:
    case TDavMethod::Lock:
    case TDavMethod::Unlock:
      return require(path.Below, kRightAdd, false);
    case TDavMethod::Mkcol:
      return require(path.Below, kRightAdd, false);
    case TDavMethod::Copy:
    case TDavMethod::Move: {
      // MOVE takes the whole source tree away, so the right to delete must hold throughout it.
      if (!require(path.Below, method == TDavMethod::Move ? kRightDelete : kRightRead,
                   method == TDavMethod::Move)) {
        return false;
      }
      const TDestination destination = DestinationOf(request, site);
      // Such a request passes here on purpose: AnswerCopyOrMove reads the same header again and
      // answers with the status.
      if (destination.Status != 0) return true;  // answered after the body
      // Replacing something removes what is there, so an existing destination needs the rights to
      // add and delete throughout its tree; a free one needs only the right to add at that path.
      // This does not look at Overwrite, so even "F" asks for both rights on an existing
      // destination.
      const bool exists = Look(site, destination.Path.Below).Kind != TEntryKind::Missing;
      return require(destination.Path.Below, exists ? kRightAdd | kRightDelete : kRightAdd, exists);
    }
    case TDavMethod::None:
      break;
  }
  return true;
}

// ---- PROPFIND ----------------------------------------------------------------------------------

/// One resource as PROPFIND describes it.
struct TDavResource {
  // Below and Name are views, not copies. The strings behind them must live until Describe
  // returns.
  std::string_view Below;
  std::string_view Name;  // displayname: the last segment ("" for the root)
  bool Folder = false;
  std::int64_t Size = 0;
  std::int64_t ModifiedNanoseconds = 0;
};

// Lists the locks that cover the path, including those held further up, and so gives the root of
// each lock instead of the path asked. A lock that runs out between the look-up and the
// subtraction is shown with 0 seconds instead of a negative number.
std::string LockDiscoveryXml(const TStaticFileSite& site, std::string_view below) {
  std::string xml;
  for (const TDavLock& lock : site.Locks->LocksCovering(std::string(below))) {
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(lock.Expires - std::chrono::steady_clock::now());
    xml += ActiveLockXml(lock.Scope == TLockScope::Exclusive, lock.Infinite, lock.OwnerXml,
                         std::max<long>(0, static_cast<long>(left.count())), lock.Token,
                         HrefOf(lock.Root, false));
  }
  return xml;
}

// Ready-made XML, written without escaping. It uses the D prefix, which the surrounding document
// has to bind to the DAV: namespace.
constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";

/// Whether the resource has the live property: a folder has no length, tag or type.
bool HasLive(const TDavResource& resource, TLive live) {
  return !resource.Folder ||
         (live != TLive::GetContentLength && live != TLive::GetETag && live != TLive::GetContentType);
}

/// Writes the <D:response> of each resource a PROPFIND describes, property by property into the
/// multistatus. What one description needs is kept from one resource to the next, so that the members
/// of a big folder cost no allocations of their own.
class TPropfindWriter {
 public:
  TPropfindWriter(TMultistatusWriter& out, const TStaticFileSite& site, const TPropfindRequest& asked);

  /// `href` is percent-encoded. `readDead()` answers the resource's dead properties; it is called at
  /// most once, and only when the request needs them.
  template <typename TReadDead>
  void Describe(std::string_view href, const TDavResource& resource, const TReadDead& readDead);

 private:
  /// Opens the propstat of the properties found, before the first one.
  void Found() {
    // Opening late matters because a resource may have none of the properties asked for; Describe
    // must then write no section of found properties for it.
    if (!foundOpen_) out_.BeginPropStat();
    foundOpen_ = true;
  }
  /// The live property, which the resource has (HasLive).
  void Live(const TDavResource& resource, TLive live);
  // The reference is to the cached text and holds until the next call with another second; the
  // same goes for IsoDate.
  const std::string& HttpDate(std::int64_t seconds);
  const std::string& IsoDate(std::int64_t nanoseconds);
  /// The resource's ETag, escaped for XML.
  std::string_view EscapedETag(const TDavResource& resource);
  /// The content type of a file of this name, escaped for XML.
  const std::string& TypeOf(std::string_view name);

  // The three references are not owned. The output, the site and the parsed request must outlive
  // the writer.
  TMultistatusWriter& out_;
  const TStaticFileSite& site_;
  const TPropfindRequest& asked_;
  /// For each property asked by name, the live property it is, if it is one.
  std::vector<std::optional<TLive>> askedLive_;
  /// The tags of the live properties, by TLive.
  std::vector<TDavTags> tags_;
  // Reused as a buffer; the view that EscapedETag returns points into it and holds until the next
  // call.
  std::string etag_;
  /// Whether any lock was held when the request began: a big folder's members then need no look-up
  /// each (a lock taken while the answer is made is one taken after the request).
  bool locksHeld_ = false;
  // Describes the current resource only and is reset at the start of each Describe.
  bool foundOpen_ = false;
  // Points into asked_.Props, so the names are not copied. Describe clears it for each resource.
  std::vector<const TDavPropName*> missing_;
  // The date texts of the last second asked: the members of a folder often share one.
  std::optional<std::int64_t> httpDateSecond_;
  std::string httpDate_;
  std::optional<std::int64_t> isoDateSecond_;
  std::string isoDate_;
  // The type of the last extension asked: the members of a folder often share one.
  std::optional<std::string> typeExtension_;
  // Already escaped for XML, and valid for the extension in typeExtension_ while that has a value.
  std::string type_;
};

TPropfindWriter::TPropfindWriter(TMultistatusWriter& out, const TStaticFileSite& site,
                                 const TPropfindRequest& asked)
    : out_(out), site_(site), asked_(asked), locksHeld_(site.Locks->HasLocks()) {
  // Keeps askedLive_ in step with asked_.Props, index by index, so that the names are matched once
  // for the request and not again for every member of a folder.
  for (const TDavPropName& name : asked_.Props) askedLive_.push_back(LiveOf(name));
  for (const std::string_view name : kLiveProperties) tags_.emplace_back(name);
}

const std::string& TPropfindWriter::HttpDate(std::int64_t seconds) {
  // An optional without a value differs from every number, so the first call fills the cache even
  // for second 0.
  if (httpDateSecond_ != seconds) {
    httpDate_ = HttpDateText(UnixToDateTime(seconds));
    httpDateSecond_ = seconds;
  }
  return httpDate_;
}

const std::string& TPropfindWriter::IsoDate(std::int64_t nanoseconds) {
  // The key is cut to whole seconds by the same division that IsoTime does. Two files changed at
  // 1700000000.2 and 1700000000.9 therefore share one text.
  const std::int64_t seconds = nanoseconds / 1000000000;
  if (isoDateSecond_ != seconds) {
    isoDate_ = IsoTime(nanoseconds);
    isoDateSecond_ = seconds;
  }
  return isoDate_;
}

// The tag must begin and end with a quote, because exactly the first and last characters are
// replaced. Each quote turns into six characters: a three-character tag, one letter in quotes,
// grows to 13. Folders have no tag, so callers ask HasLive first.
std::string_view TPropfindWriter::EscapedETag(const TDavResource& resource) {
  etag_.clear();
  TIdFileValidators::AppendETag(etag_, resource.Size, resource.ModifiedNanoseconds);
  // Its only characters that XML escapes are its two quotes.
  etag_.replace(etag_.size() - 1, 1, "&quot;");
  etag_.replace(0, 1, "&quot;");
  return etag_;
}

const std::string& TPropfindWriter::TypeOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The extension runs from the last dot and includes it: "a.tar.gz" gives ".gz". A name without a
  // dot has an empty extension, which is a valid key of its own and different from having no key.
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  // A backslash may end the extension where the table looks for it: such names ask the table.
  const bool keyed = extension.find('\\') == std::string_view::npos;
  // The key is compared by exact case, so ".JPG" followed by ".jpg" asks the table twice; that
  // costs time but does not change the result.
  if (!keyed || typeExtension_ != extension) {
    // Escaped once when the text is made, since Live writes it as ready XML. A site without a
    // table of types gives every file the default type.
    type_ = XmlEscape(site_.FileTypeTable == nullptr ? std::string(TIdMimeTable::kDefaultType)
                                                     : site_.FileTypeTable->TypeOfFile(name));
    if (keyed) {
      typeExtension_ = extension;
    } else {
      // type_ now belongs to a name that has no key. If the old key stayed, the next file with
      // that extension would be given this file's type.
      typeExtension_.reset();
    }
  }
  return type_;
}

void TPropfindWriter::Live(const TDavResource& resource, TLive live) {
  // The enumerator is the index, which works because the constructor fills tags_ from
  // kLiveProperties in the same order.
  const TDavTags& tags = tags_[static_cast<std::size_t>(live)];
  switch (live) {
    case TLive::ResourceType:
      out_.DavProp(tags, resource.Folder ? "<D:collection/>" : "");
      break;
    case TLive::DisplayName:
      // The name is raw text from the file system, so it goes out as text; the DavProp calls
      // around it pass XML that is ready to be written.
      out_.DavTextProp(tags, resource.Name);
      break;
    case TLive::GetLastModified:
      out_.DavProp(tags, HttpDate(resource.ModifiedNanoseconds / 1000000000));
      break;
    case TLive::CreationDate:
      // The value is the modification time, which is the one time that TDavResource carries.
      out_.DavProp(tags, IsoDate(resource.ModifiedNanoseconds));
      break;
    case TLive::SupportedLock:
      out_.DavProp(tags, kSupportedLock);
      break;
    case TLive::LockDiscovery:
      // With no lock held when the writer was made, the property is written empty and the lock
      // manager is not asked for each member.
      out_.DavProp(tags, locksHeld_ ? LockDiscoveryXml(site_, resource.Below) : std::string());
      break;
    case TLive::GetContentLength: {
      char digits[24];
      // The longest 64-bit number takes 20 characters with its sign, so 24 suffice and the
      // conversion cannot run out of room. No terminator is written; the view ends where to_chars
      // stopped.
      out_.DavProp(tags, {digits, std::to_chars(digits, digits + sizeof digits, resource.Size).ptr});
      break;
    }
    case TLive::GetETag:
      out_.DavProp(tags, EscapedETag(resource));
      break;
    case TLive::GetContentType:
      out_.DavProp(tags, TypeOf(resource.Name));
      break;
  }
}

// Found properties are written at once into an open section with status 200, while names that the
// resource lacks are only noted and follow in a second section with 404. Asked for displayname and
// getetag, a folder has the first under 200 and the second under 404. Found must be called before
// each property that is written in the first section.
template <typename TReadDead>
void TPropfindWriter::Describe(std::string_view href, const TDavResource& resource,
                               const TReadDead& readDead) {
  out_.BeginResponse(href);
  foundOpen_ = false;
  missing_.clear();
  switch (asked_.Kind) {
    case TPropfindRequest::TKind::PropName:
      for (const TLive live : kAllLive) {
        if (!HasLive(resource, live)) continue;
        Found();
        // A request for names wants no values, so the element is left empty and neither dates nor
        // locks are worked out.
        out_.DavProp(tags_[static_cast<std::size_t>(live)], {});
      }
      for (const TDeadProperty& property : readDead()) {
        Found();
        out_.Prop(property.Namespace, property.Name, {}, false);
      }
      break;
    case TPropfindRequest::TKind::AllProp:
      for (const TLive live : kAllLive) {
        if (!HasLive(resource, live)) continue;
        Found();
        Live(resource, live);
      }
      for (const TDeadProperty& property : readDead()) {
        Found();
        out_.Prop(property.Namespace, property.Name, property.ValueXml, true);
      }
      break;
    case TPropfindRequest::TKind::Prop: {
      // Stays without a value until a name that is not live turns up. A request for live
      // properties alone thus reads nothing from storage, and several dead names share one
      // reading.
      std::optional<std::vector<TDeadProperty>> dead;
      for (std::size_t i = 0; i < asked_.Props.size(); ++i) {
        const TDavPropName& name = asked_.Props[i];
        if (const std::optional<TLive> live = askedLive_[i]) {
          if (HasLive(resource, *live)) {
            Found();
            Live(resource, *live);
          } else {
            // A live property that does not apply, such as getcontentlength on a folder, counts as
            // missing. It is not looked for among the dead properties.
            missing_.push_back(&name);
          }
          continue;
        }
        if (!dead) dead = readDead();
        // Both namespace and local name have to match, so equal names from two clients' namespaces
        // stay apart.
        const auto stored = std::find_if(dead->begin(), dead->end(), [&](const TDeadProperty& p) {
          return p.Namespace == name.Namespace && p.Name == name.Name;
        });
        if (stored != dead->end()) {
          Found();
          out_.Prop(name.Namespace, name.Name, stored->ValueXml, true);
        } else {
          missing_.push_back(&name);
        }
      }
      break;
    }
  }
  if (foundOpen_) {
    out_.EndPropStat(200);
  } else if (missing_.empty()) {
    // Nothing was found and nothing is missing, as when the list of names is empty. An empty
    // section with 200 keeps the response from having no propstat at all.
    out_.BeginPropStat();
    out_.EndPropStat(200);
  }
  if (!missing_.empty()) {
    out_.BeginPropStat();
    for (const TDavPropName* name : missing_) out_.Prop(name->Namespace, name->Name, {}, false);
    out_.EndPropStat(404);
  }
  out_.EndResponse();
}

void AnswerPropfind(TIdContext& context, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                    const TStaticFileSite& site, const TSitePath& path, const std::string& bodyText) {
  // A missing Depth counts as infinity, which is refused just below, so a client has to ask for 0
  // or 1 explicitly.
  const std::optional<int> depth = DepthOf(request, -1);
  if (!depth) {
    FillPlainText(response, 400, "Depth is 0, 1 or infinity.");
    return;
  }
  if (*depth < 0) {
    FillDavError(response, 403, "propfind-finite-depth");
    return;
  }
  TPropfindRequest asked;
  try {
    // The parsing and the look-up below come before the answer begins: once the body is being
    // sent, the status can no longer be turned into a 400 or 404.
    asked = ParsePropfind(bodyText);
  } catch (const EDavXmlError& error) {
    FillPlainText(response, 400, error.Message());
    return;
  }
  const TEntryFacts facts = Look(site, path.Below);
  // Something that exists but is neither a file nor a folder is answered as if it were missing.
  if (facts.Kind != TEntryKind::File && facts.Kind != TEntryKind::Folder) {
    response.SetStatusCode(404);
    response.BodyText = NotFoundPage(response.StatusText);
    return;
  }
  // A long answer (a big folder) goes out while it is made, none of it kept.
  SetMultistatus(response);
  // The last argument is false for HTTP/1.0, which has no chunked transfer coding for a body whose
  // length is not known in advance.
  TIdStreamedBody body(response, *context.Connection()->IOHandler(), request.ProtocolVersion != "HTTP/1.0");
  TMultistatusWriter out(body);
  TPropfindWriter writer(out, site, asked);
  TDavResource self;
  self.Below = path.Below;
  // For "/a/b.txt" the last slash is at 2, so the name is "b.txt". The root has no segment to show
  // and keeps an empty name.
  self.Name =
      path.Below == "/" ? std::string_view() : std::string_view(path.Below).substr(path.Below.rfind('/') + 1);
  self.Folder = facts.Kind == TEntryKind::Folder;
  self.Size = facts.Size;
  self.ModifiedNanoseconds = facts.ModifiedNanoseconds;
  writer.Describe(HrefOf(path.Below, self.Folder), self, [&] {
    return site.DeadProperties ? ReadDeadProperties(*site.Writer, RelativeOf(path.Below))
                               : std::vector<TDeadProperty>{};
  });
  // A file has no members, so Depth 1 gives the same answer as Depth 0 for it.
  if (self.Folder && *depth == 1) {
    const std::optional<std::string> user = AcceptedUser(request);
    // The members' dead properties are read beside the folder, opened once when the first is asked,
    // and only from members not known to hold none.
    std::optional<TDescriptor> folder;
    const auto readMemberDead = [&](std::string_view name, const struct stat& info, bool mayBeLink) {
      if (!site.DeadProperties) return std::vector<TDeadProperty>{};
      // An entry that may be a link is neither looked up among the files known to have no
      // properties nor added to them; its properties are read each time.
      TPropertylessFiles* const known = mayBeLink ? nullptr : site.Propertyless.get();
      if (known != nullptr && known->Known(info)) return std::vector<TDeadProperty>{};
      // The optional has a value even when opening failed, so a folder that cannot be opened is
      // tried once and its members are then described without dead properties.
      if (!folder) folder = site.Writer->OpenFolderForMembers(RelativeOf(path.Below));
      if (!folder->Valid()) return std::vector<TDeadProperty>{};
      std::vector<TDeadProperty> found = ReadMemberDeadProperties(folder->Get(), std::string(name));
      // Only an empty result is remembered, keyed by the member's stat data, so that a later
      // listing can skip reading that file.
      if (found.empty() && known != nullptr) known->Remember(info);
      return found;
    };
    // Each member's path and href: the folder's, with the member's name after it. The members go out
    // in the folder's own order, none kept, so a folder of any size costs no memory of its own.
    std::string below = (path.Below == "/" ? std::string() : path.Below) + "/";
    // The two strings serve as buffers for all members. For the folder "/a" the prefix is "/a/"
    // with length 3; "x.txt" makes it "/a/x.txt", and the next member cuts it back to 3 first. For
    // the root the prefix is "/" and not "//".
    const std::size_t belowLength = below.size();
    std::string href = EncodeUrlPath(below);
    const std::size_t hrefLength = href.size();
    VisitFolderEntries(path.FileName, site.ProtectedFiles, site.ServeHidden,
                       [&](std::string_view entryName, const struct stat& info, bool mayBeLink) {
                         const bool isFolder = S_ISDIR(info.st_mode);
                         below.resize(belowLength);
                         below += entryName;
                         // What a listing leaves out is absent here too: entries the visitor may not read.
                         const TRights rights = site.Access->RightsOf(user, below);
                         // A file needs the right to read. A folder is also shown to a visitor who
                         // may only add to it, since that visitor needs to find it to put
                         // something there.
                         if ((rights & kRightRead) == 0 && !(isFolder && (rights & kRightAdd) != 0)) return;
                         // Cutting back to the prefix also removes the slash that a previous
                         // folder added.
                         href.resize(hrefLength);
                         AppendEncodedUrlPath(href, entryName);
                         if (isFolder) href += '/';
                         TDavResource child;
                         // Below and the name given by the visit are valid for this call only,
                         // because the next member overwrites the buffer. Describe therefore has
                         // to write everything before it returns.
                         child.Below = below;
                         child.Name = entryName;
                         child.Folder = isFolder;
                         child.Size = static_cast<std::int64_t>(info.st_size);
                         child.ModifiedNanoseconds = TFileStream::ModifiedNanoseconds(info);
                         writer.Describe(href, child,
                                         [&] { return readMemberDead(entryName, info, mayBeLink); });
                       });
  }
  // The XML document has to be closed before the body is, as its last elements still go through
  // that body.
  out.Finish();
  body.Finish();
}

// ---- PROPPATCH ---------------------------------------------------------------------------------

void AnswerProppatch(TIdHTTPResponseInfo& response, const TStaticFileSite& site, const TSitePath& path,
                     const std::string& bodyText, const TSharingLog& log) {
  std::vector<TPropPatchOp> ops;
  try {
    ops = ParsePropPatch(bodyText);
  } catch (const EDavXmlError& error) {
    FillPlainText(response, 400, error.Message());
    return;
  }
  const TEntryFacts facts = Look(site, path.Below);
  if (facts.Kind == TEntryKind::Missing) {
    response.SetStatusCode(404);
    response.BodyText = NotFoundPage(response.StatusText);
    return;
  }
  using TProp = TMultistatusWriter::TProp;
  std::vector<TProp> protectedProps;
  std::vector<TProp> others;
  std::vector<TDeadPropertyChange> changes;
  // Sorts the operations into live properties, which a client may not set or remove, and the rest,
  // whose changes keep the order of the request. The entries for the answer carry names without
  // values.
  for (const TPropPatchOp& op : ops) {
    if (IsLive(op.Name)) {
      protectedProps.push_back({op.Name, "", false});
    } else {
      others.push_back({op.Name, "", false});
      changes.push_back({op.Remove, op.Name.Namespace, op.Name.Name, op.ValueXml});
    }
  }
  int status = 200;
  std::string failure;
  if (!protectedProps.empty()) {
    // A single live property stops the whole request. If a client sets getetag together with a
    // property of its own, nothing is stored: the first is answered with 403 and the other with
    // 424, a failed dependency.
    status = 424;  // the live ones fail (403), so nothing is applied
  } else if (!site.DeadProperties) {
    status = 507;
    failure = "This file system cannot store properties.";
  } else {
    try {
      ChangeDeadProperties(*site.Writer, RelativeOf(path.Below), changes);
    } catch (const EWriteRefused& refusal) {
      // The answer is still a 207; the writer's status is reported inside it for the properties
      // that were to be changed.
      status = refusal.Status();
      if (log && !refusal.Detail().empty()) log("Properties not stored: " + refusal.Detail());
    }
  }
  auto body = std::make_unique<TSpillStream>();
  TMultistatusWriter out(*body);
  out.BeginResponse(HrefOf(path.Below, facts.Kind == TEntryKind::Folder));
  if (!protectedProps.empty()) {
    out.PropStat(403, protectedProps);
    if (!others.empty()) out.PropStat(424, others);
  } else if (!others.empty()) {
    out.PropStat(status, others);
  }
  out.EndResponse();
  out.Finish();
  FillMultistatus(response, std::move(body));
}

// ---- MKCOL, COPY, MOVE -------------------------------------------------------------------------

}  // namespace

// Reports paths relative to the root, without a leading slash, and gives each a response with the
// same status. COPY uses it for the members that the writer could not copy, and calls it only when
// there are some.
void FillDavFailures(TIdHTTPResponseInfo& response, const std::vector<std::string>& failed, int status) {
  auto body = std::make_unique<TSpillStream>();
  TMultistatusWriter out(*body);
  for (const std::string& relative : failed) {
    out.BeginResponse(HrefOf("/" + relative, false));
    out.Status(status);
    out.EndResponse();
  }
  out.Finish();
  FillMultistatus(response, std::move(body));
}

namespace {

void AnswerCopyOrMove(bool move, TIdContext& context, const TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, const TStaticFileSite& site, const TSitePath& path,
                      const TSharingLog& log) {
  // DavRightsAllow read the same header for the rights but let a bad destination pass, so that its
  // status is answered here.
  const TDestination destination = DestinationOf(request, site);
  if (destination.Status != 0) {
    FillPlainText(response, destination.Status,
                  "The Destination header names no place on this server's share.");
    return;
  }
  const std::optional<bool> overwrite = OverwriteOf(request);
  const std::optional<int> depth = DepthOf(request, -1);
  // COPY accepts 0, the folder without its members, and infinity. MOVE accepts only infinity,
  // since a folder cannot leave its members behind. A missing header counts as infinity for both.
  if (!overwrite || !depth || *depth == 1 || (move && *depth == 0)) {
    FillPlainText(response, 400, "Overwrite is T or F; Depth is 0 or infinity (MOVE: infinity).");
    return;
  }
  const std::string& to = destination.Path.Below;
  // With Overwrite, copying a resource onto itself would mean replacing the source before it had
  // been read.
  if (to == path.Below) {
    FillPlainText(response, 403, "The source and the destination are the same.");
    return;
  }
  if (path.Below == "/" || to == "/") {
    FillPlainText(response, 403, "The shared folder itself cannot be copied over or moved.");
    return;
  }
  // DecideDavRequest tests the path of the request against the protected files; the destination is
  // known only from its header and is tested here.
  if (site.ProtectedFiles.Covers(destination.Path.FileName)) {
    FillAccessDenied(response);
    return;
  }
  // The destination's locks: replacing or adding there is a change too.
  if (!IfAndLocksAllow(request, response, site, to, {true, true, true}, false)) return;
  try {
    bool replaced = false;
    if (move) {
      replaced = site.Writer->Move(RelativeOf(path.Below), RelativeOf(to), *overwrite);
      // Locks stay with a path and do not travel with the resource. They are dropped only after
      // the move has succeeded; if Move throws, the source keeps both its place and its locks.
      site.Locks->Forget(path.Below);
    } else {
      const TCopyResult result =
          site.Writer->Copy(RelativeOf(path.Below), RelativeOf(to), *depth != 0, *overwrite);
      if (!result.Failed.empty()) {
        // A copy that failed in part is answered with the list of failures in place of 201 or 204,
        // and it is not logged as copied.
        FillDavFailures(response, result.Failed, 403);
        return;
      }
      replaced = result.Replaced;
    }
    // 204 tells the client that something was replaced, 201 that the destination is new; only a
    // new one gets a Location.
    response.SetStatusCode(replaced ? 204 : 201);
    if (!replaced) response.Location = HrefOf(to, false);
    if (log) {
      log(std::string(move ? "Moved " : "Copied ") + path.Below + " to " + to + " by " +
          (AcceptedUser(request) ? *AcceptedUser(request) : std::string("anonymous")) + " at " +
          PeerOf(context));
    }
  } catch (const EWriteRefused& refusal) {
    // The detail goes to the log alone; the client sees the general message.
    if (log && !refusal.Detail().empty()) log("Write refused: " + refusal.Detail());
    FillPlainText(response, refusal.Status(), refusal.Message());
  }
}

// ---- LOCK, UNLOCK ------------------------------------------------------------------------------

void AnswerLock(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response, const TStaticFileSite& site,
                const TSitePath& path, const std::string& bodyText) {
  // No value after parsing means that the body describes no lock, which makes the request a
  // refresh of an existing one.
  std::optional<TLockInfo> info;
  try {
    info = ParseLockInfo(bodyText);
  } catch (const EDavXmlError& error) {
    FillPlainText(response, 400, error.Message());
    return;
  }
  const std::chrono::seconds timeout =
      TDavLockManager::GrantedTimeout(request.RawLines.ValueByName("Timeout"));
  TDavLock lock;
  if (!info) {
    // A refresh: the lock named in the If header, which must cover this resource.
    std::vector<std::string> tokens;
    // An If header that cannot be read leaves the list of tokens empty, so the refresh ends in the
    // 412 below.
    if (const std::optional<TIfHeader> header = ParseIfHeader(request.RawLines.ValueByName("If"))) {
      tokens = SubmittedLockTokens(*header);
    }
    std::optional<TDavLock> refreshed;
    for (const std::string& token : tokens) {
      // The assignment is intended: the first token that can be refreshed for this path is kept
      // and ends the search.
      if ((refreshed = site.Locks->Refresh(path.Below, token, timeout))) break;
    }
    if (!refreshed) {
      FillDavError(response, 412, "lock-token-matches-request-uri");
      return;
    }
    lock = *refreshed;
    response.SetStatusCode(200);
  } else {
    const std::optional<int> depth = DepthOf(request, -1);
    if (!depth || *depth == 1) {
      FillPlainText(response, 400, "A lock's Depth is 0 or infinity.");
      return;
    }
    // Noted before the lock is taken, because the answer depends on it twice: whether to create a
    // file, and whether to send 201 or 200.
    const bool exists = Look(site, path.Below).Kind != TEntryKind::Missing;
    try {
      lock = site.Locks->Lock(
          path.Below, info->Scope == TDavLockScopeXml::Exclusive ? TLockScope::Exclusive : TLockScope::Shared,
          *depth != 0, timeout, info->OwnerXml, AcceptedUser(request).value_or(""));
    } catch (const EDavLockConflict& conflict) {
      FillDavError(response, 423, "no-conflicting-lock", {HrefOf(conflict.ConflictingRoot(), false)});
      return;
    } catch (const EDavLockLimit&) {
      FillPlainText(response, 503, "Too many locks are held; try again later.");
      return;
    }
    if (!exists) {
      // A lock on an unmapped URL makes an empty file there.
      try {
        // Committing without having written anything leaves an empty file. The lock is already
        // held at this point, so a conflicting lock is found before anything is created.
        site.Writer->BeginFile(RelativeOf(path.Below), TCreateMode::New, false, 0)->Commit();
      } catch (const EWriteRefused& refusal) {
        // Without this, a refused file would leave behind a lock whose token the client was never
        // told, holding the path until it ran out.
        site.Locks->Unlock(path.Below, lock.Token);
        FillPlainText(response, refusal.Status(), refusal.Message());
        return;
      }
    }
    response.SetStatusCode(exists ? 200 : 201);
    // Only a new lock announces its token in a header; a client that refreshes already has it.
    // UNLOCK expects the same angle brackets back.
    response.ExtraHeaders.Add("Lock-Token: <" + lock.Token + ">");
  }
  // The time left is worked out when the answer is made and is held at 0 or more, as in
  // LockDiscoveryXml.
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(lock.Expires - std::chrono::steady_clock::now());
  response.ContentType = "application/xml; charset=utf-8";
  response.BodyText =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
      ActiveLockXml(lock.Scope == TLockScope::Exclusive, lock.Infinite, lock.OwnerXml,
                    std::max<long>(0, static_cast<long>(left.count())), lock.Token,
                    HrefOf(lock.Root, false)) +
      "</D:lockdiscovery></D:prop>\n";
}

// The token must belong to a lock that can be released at this path; otherwise the answer is 409
// and the locks stay as they were.
void AnswerUnlock(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                  const TStaticFileSite& site, const TSitePath& path) {
  std::string token = Trim(request.RawLines.ValueByName("Lock-Token"));
  // The length is tested first, so that a lone "<" does not pass and the substr below always
  // removes two separate characters.
  if (token.size() < 2 || token.front() != '<' || token.back() != '>') {
    FillPlainText(response, 400, "UNLOCK needs a Lock-Token header: <token>.");
    return;
  }
  token = token.substr(1, token.size() - 2);
  if (!site.Locks->Unlock(path.Below, token)) {
    FillDavError(response, 409, "lock-token-matches-request-uri");
    return;
  }
  response.SetStatusCode(204);
}

// Gives text only for a body kept in memory, which DecideDavRequest arranges for PROPFIND,
// PROPPATCH and LOCK. A missing body or another kind of stream gives an empty string, since the
// cast then yields null.
std::string BodyText(const TIdHTTPRequestInfo& request) {
  auto* memory = dynamic_cast<TMemoryStream*>(request.RequestBody.get());
  return memory != nullptr ? memory->DataString() : std::string();
}

}  // namespace

bool IsDavMethod(std::string_view method) {
  return DavMethodOf(method) != TDavMethod::None;
}

// For callers that remove a resource by other means. It accepts a site without a lock manager.
void ForgetDavLocks(const TStaticFileSite& site, const std::string& below) {
  if (site.Locks) site.Locks->Forget(below);
}

// Returns true when the request may go on. On false the response is already filled and the request
// must not be carried out.
bool DecideDavRequest(TIdContext& /*context*/, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                      TIdBodyReception& body, const TStaticFileSite& site, const TSharingLog& /*log*/) {
  if (!site.WebDav || !site.Locks || !site.Writer) return true;
  const TDavMethod method = DavMethodOf(request.CommandText);
  // This wide sense of change, with COPY, LOCK and UNLOCK in it, governs uploads, protected files
  // and origin; the narrower one in scope.Change below governs locks.
  const bool change = method != TDavMethod::None && method != TDavMethod::Propfind;
  const bool plainChange = request.CommandKind == hcPUT || request.CommandKind == hcDELETE;
  // A request such as GET leaves here unless it carries an If header, whose conditions then have
  // to hold. PUT and DELETE are not answered here but must still respect the locks.
  if (method == TDavMethod::None && !plainChange && request.RawLines.FindName("If") < 0) return true;
  const TSitePath path = ResolveSitePath(site, request.DocumentPath);
  if (path.Outcome == TSitePath::TOutcome::Forbidden) {
    FillAccessDenied(response);
    return false;
  }
  if (path.Outcome == TSitePath::TOutcome::Hidden) {
    response.SetStatusCode(404);
    response.BodyText = NotFoundPage(response.StatusText);
    return false;
  }
  // UNLOCK is let through even while uploads are off, so that a lock already held can still be
  // released.
  if (change && !site.Uploads && method != TDavMethod::Unlock) {
    response.ExtraHeaders.SetValueByName("Allow", kDavReadMethods);
    FillPlainText(response, 405, "Changes need uploads to be allowed on this server.");
    return false;
  }
  if (change && site.ProtectedFiles.Covers(path.FileName)) {
    FillAccessDenied(response);
    return false;
  }
  if (change && FromOtherOrigin(request, site.Secure)) {
    FillPlainText(response, 403, "Changes are accepted only from this server's own pages and clients.");
    return false;
  }
  if (method != TDavMethod::None && !DavRightsAllow(method, request, response, site, path)) return false;
  // MOVE takes its source away with all it holds; the others change the resource itself, and a new
  // or removed resource changes its folder's membership.
  // (LOCK, UNLOCK and COPY change nothing at the request's resource: their locks are the lock
  // manager's business, or the destination's.)
  TLockedScope scope;
  scope.Change = plainChange || method == TDavMethod::Proppatch || method == TDavMethod::Mkcol ||
                 method == TDavMethod::Move;
  // MOVE and DELETE take away everything below the path, so a lock on any member counts. MKCOL,
  // PROPPATCH and PUT touch the one resource.
  scope.Recursive = method == TDavMethod::Move || request.CommandKind == hcDELETE;
  // The file system is asked only for PUT: a new file changes its folder and needs the folder's
  // lock token too, while writing over an existing file needs only the file's own.
  scope.ParentToo = method == TDavMethod::Mkcol || method == TDavMethod::Move ||
                    request.CommandKind == hcDELETE ||
                    (request.CommandKind == hcPUT && Look(site, path.Below).Kind == TEntryKind::Missing);
  if (!IfAndLocksAllow(request, response, site, path.Below, scope, true)) return false;
  switch (method) {
    case TDavMethod::Propfind:
    case TDavMethod::Proppatch:
    case TDavMethod::Lock:
      // AnswerDavRequest reads the XML through BodyText, which needs it in memory; the limit
      // bounds how much a client can make the server hold.
      body = TIdBodyReception::Memory(kDavBodyLimit);
      break;
    case TDavMethod::Mkcol:
      // A stated length of 0 counts as no body. Without a length, a Transfer-Encoding header is
      // the sign that a body follows.
      if (request.ContentLengthGiven() ? request.ContentLength() > 0
                                       : request.RawLines.FindName("Transfer-Encoding") >= 0) {
        FillPlainText(response, 415, "MKCOL takes no body.");
        return false;
      }
      break;
    default:
      break;
  }
  return true;
}

// Returns true when the response has been filled, and false when the request is not WebDAV's and
// is left to the caller.
bool AnswerDavRequest(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                      const TStaticFileSite& site, const TSharingLog& log) {
  if (!site.WebDav || !site.Writer || !site.Locks) return false;
  // Answered before the path is resolved, so the same list goes out whether or not the resource
  // exists.
  if (SameText(request.CommandText, "OPTIONS")) {
    response.SetStatusCode(200);
    response.ExtraHeaders.SetValueByName("DAV", "1, 2");
    response.ExtraHeaders.SetValueByName("MS-Author-Via", "DAV");
    response.ExtraHeaders.SetValueByName("Allow", site.Uploads ? kDavMethods : kDavReadMethods);
    response.SetContentLength(0);
    return true;
  }
  const TDavMethod method = DavMethodOf(request.CommandText);
  if (method == TDavMethod::None) return false;
  // The outcome needs no second test here, as DecideDavRequest has already turned away forbidden
  // and hidden paths.
  const TSitePath path = ResolveSitePath(site, request.DocumentPath);
  const std::string bodyText = BodyText(request);
  switch (method) {
    case TDavMethod::Propfind:
      AnswerPropfind(context, request, response, site, path, bodyText);
      break;
    case TDavMethod::Proppatch:
      AnswerProppatch(response, site, path, bodyText, log);
      break;
    case TDavMethod::Mkcol:
      try {
        site.Writer->MakeFolder(path.Relative());
        // Set only after MakeFolder has returned; if it throws, the refusal decides the status
        // instead.
        response.SetStatusCode(201);
        if (log) {
          log("Folder " + path.Below + " made by " + AcceptedUser(request).value_or("anonymous") + " at " +
              PeerOf(context));
        }
      } catch (const EWriteRefused& refusal) {
        FillPlainText(response, refusal.Status(), refusal.Message());
      }
      break;
    case TDavMethod::Copy:
    case TDavMethod::Move:
      AnswerCopyOrMove(method == TDavMethod::Move, context, request, response, site, path, log);
      break;
    case TDavMethod::Lock:
      AnswerLock(request, response, site, path, bodyText);
      break;
    case TDavMethod::Unlock:
      AnswerUnlock(request, response, site, path);
      break;
    case TDavMethod::None:
      return false;
  }
  return true;
}

}  // namespace httpserver
