// The XML of WebDAV answers: the 207 multistatus document written piece by piece into a stream, the
// activelock element of a lock, and the error document of a failed precondition. The prefix "D" stands
// for DAV: throughout; other namespaces are declared on the property element that uses them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/DavXml.h"
#include "app/sharing/XmlEscape.h"
#include "platform/Classes.h"

namespace httpserver {

/// The status line a multistatus carries for `status`, e.g. "HTTP/1.1 200 OK".
std::string DavStatusLine(int status);

/// The tags of a property in DAV:, made once for a writer that writes it many times.
struct TDavTags {
  explicit TDavTags(std::string_view local);
  std::string Open;   ///< <D:local>
  std::string Close;  ///< </D:local>
  std::string Empty;  ///< <D:local/>
};

/// Writes a DAV:multistatus document piece by piece into `out` (a TStream, src/platform/Classes.h).
/// What it writes gathers in a buffer of its own that goes to the stream whenever it passes 64 KiB
/// at the end of a response, and at Finish; a document of any length costs that buffer alone.
/// Call order: BeginResponse, then PropStat groups or one Status, then Error if any, EndResponse;
/// Finish once after the last response. Errors of the stream come out of the call that writes.
class TMultistatusWriter {
 public:
  /// One property in a propstat.
  struct TProp {
    TDavPropName Name;
    /// The element's inner XML as stored or produced ("" for an empty element), written as it is: a
    /// caller's text must be escaped already (XmlEscape), and elements in it may use the prefix D.
    std::string ValueXml;
    /// ValueXml is the whole self-contained element (a dead property as ParsePropPatch gave it),
    /// written in place of an element made from Name. An empty Raw value writes an empty element.
    bool Raw = false;
  };

  /// Writes the XML declaration and <D:multistatus xmlns:D="DAV:"> (to the buffer).
  explicit TMultistatusWriter(TStream& out);
  TMultistatusWriter(const TMultistatusWriter&) = delete;
  TMultistatusWriter& operator=(const TMultistatusWriter&) = delete;

  /// Opens a <D:response> with its <D:href>: `href` is percent-encoded by the caller and escaped here.
  void BeginResponse(std::string_view href);
  /// A <D:propstat>: the properties with their status line (DavStatusLine).
  void PropStat(int status, const std::vector<TProp>& props);
  /// The same piece by piece, for a caller that makes no TProp per property: BeginPropStat, then
  /// Prop, DavProp or DavTextProp for each property, then EndPropStat.
  void BeginPropStat();
  /// A property as a TProp with these members describes it.
  void Prop(std::string_view propertyNamespace, std::string_view name, std::string_view valueXml, bool raw);
  /// A property in DAV: whose inner XML is `innerXml` (written as it is; "" for an empty element).
  void DavProp(std::string_view local, std::string_view innerXml);
  /// A property in DAV: whose value is the text `text`, escaped here ("" for an empty element).
  void DavTextProp(std::string_view local, std::string_view text);
  /// The same two with the property's tags made already.
  void DavProp(const TDavTags& tags, std::string_view innerXml);
  void DavTextProp(const TDavTags& tags, std::string_view text);
  void EndPropStat(int status);
  /// The <D:status> of a response that carries no properties (e.g. a member DELETE could not remove).
  void Status(int status);
  /// <D:error><D:condition/></D:error> inside the response, after its status or propstats;
  /// `davCondition` is a local name in DAV:, e.g. "lock-token-submitted".
  void Error(std::string_view davCondition);
  /// Closes the </D:response>.
  void EndResponse();
  /// Closes </D:multistatus> and hands everything left to the stream.
  void Finish();

 private:
  void Flush();

  TStream& out_;
  std::string buffer_;
};

/// The <D:activelock> element of one lock, for a LOCK answer's lockdiscovery and for the
/// lockdiscovery property; it uses the prefix D, so it goes where D is bound to DAV: (inside a
/// multistatus, or LockDiscoveryBody). `ownerXml` is ParseLockInfo's OwnerXml (no owner element when
/// empty); `timeoutSeconds` below 0 writes "Infinite"; `token` (e.g. "opaquelocktoken:...") and
/// `lockRootHref` (percent-encoded) are escaped here.
std::string ActiveLockXml(bool exclusive, bool infinite, std::string_view ownerXml, long timeoutSeconds,
                          std::string_view token, std::string_view lockRootHref);

/// The whole body of a LOCK answer: <D:prop xmlns:D="DAV:"><D:lockdiscovery> around `activeLocks`
/// (ActiveLockXml pieces, one after the other).
std::string LockDiscoveryBody(std::string_view activeLocks);

/// A <D:error> document for a 4xx answer with a failed precondition or postcondition, e.g.
/// "propfind-finite-depth", "lock-token-submitted" (with the hrefs of the locked resources),
/// "no-conflicting-lock", "lock-token-matches-request-uri", "cannot-modify-protected-property".
/// The condition is a local name in DAV:; each href is percent-encoded by the caller and escaped here.
std::string DavErrorBody(std::string_view condition, const std::vector<std::string>& hrefs = {});

}  // namespace httpserver
