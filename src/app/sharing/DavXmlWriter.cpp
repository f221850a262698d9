/*
 * Builds WebDAV answer bodies by appending text to strings, with no element tree and no check that
 * tags nest. The streaming writer gathers its output in buffer_, which reaches the stream only
 * from EndResponse and Finish, so without Finish the tail and the closing tag are never sent. The
 * Append helpers serve both that writer and the free functions at the end, which return strings.
 * Hrefs and property text are escaped on the way in, while inner XML and local names are copied as
 * they are.
 */
#include "app/sharing/DavXmlWriter.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace httpserver {
namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// A threshold tested between responses, not a cap: one large response can grow the buffer well
// past it.
constexpr std::size_t kFlushSize = 64 * 1024;

struct TReason {
  int Status;
  std::string_view Phrase;
};
constexpr TReason kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {207, "Multi-Status"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {507, "Insufficient Storage"},
};

// A status outside the table still gets a phrase, so the status line always has its three parts.
std::string_view ReasonPhrase(int status) {
  for (const TReason& reason : kReasons) {
    if (reason.Status == status) return reason.Phrase;
  }
  return "Unknown";
}

/// Appends `<D:local/>` or `<D:local>inner</D:local>`; `inner` is XML already.
void AppendDavElement(std::string& out, std::string_view local, std::string_view inner) {
  out += "<D:";
  out += local;
  if (inner.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  out += inner;
  out += "</D:";
  out += local;
  out += '>';
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  // A 32-bit int needs at most 11 characters, a sign and ten digits, so to_chars cannot run out of
  // room. No terminator is needed because append takes the range up to the returned pointer.
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out += ' ';
  out += ReasonPhrase(status);
}

/// Appends "<D:status>HTTP/1.1 200 OK</D:status>" and the like. Those of the table are made once:
/// every propstat of a big multistatus ends with one.
void AppendStatusElement(std::string& out, int status) {
  // Initialised on the first call, which the language makes safe across threads, and only read
  // afterwards.
  static const std::vector<std::pair<int, std::string>> made = [] {
    std::vector<std::pair<int, std::string>> elements;
    for (const TReason& reason : kReasons) {
      std::string element = "<D:status>";
      AppendStatusLine(element, reason.Status);
      element += "</D:status>";
      elements.emplace_back(reason.Status, std::move(element));
    }
    return elements;
  }();
  for (const auto& [code, element] : made) {
    if (code == status) {
      out += element;
      return;
    }
  }
  // Reached only for a status outside the table: 299 gives "HTTP/1.1 299 Unknown", built anew each
  // time.
  out += "<D:status>";
  AppendStatusLine(out, status);
  out += "</D:status>";
}

void AppendHref(std::string& out, std::string_view href) {
  out += "<D:href>";
  AppendXmlEscaped(out, href);
  out += "</D:href>";
}

}  // namespace

std::string DavStatusLine(int status) {
  std::string line;
  AppendStatusLine(line, status);
  return line;
}

TMultistatusWriter::TMultistatusWriter(TStream& out) : out_(out) {
  // Reserves 81920 bytes, so a response that begins just under the 65536 threshold can add about
  // 16 KiB before the string must reallocate.
  buffer_.reserve(kFlushSize + kFlushSize / 4);
  buffer_ += kXmlDeclaration;
  buffer_ += "<D:multistatus xmlns:D=\"DAV:\">\n";
}

void TMultistatusWriter::BeginResponse(std::string_view href) {
  buffer_ += "<D:response>";
  AppendHref(buffer_, href);
}

void TMultistatusWriter::PropStat(int status, const std::vector<TProp>& props) {
  BeginPropStat();
  for (const TProp& prop : props) Prop(prop.Name.Namespace, prop.Name.Name, prop.ValueXml, prop.Raw);
  EndPropStat(status);
}

void TMultistatusWriter::BeginPropStat() {
  buffer_ += "<D:propstat><D:prop>";
}

// The status comes last and beside the prop element, not in it, so D:prop has to be closed first.
void TMultistatusWriter::EndPropStat(int status) {
  buffer_ += "</D:prop>";
  Status(status);
  buffer_ += "</D:propstat>";
}

void TMultistatusWriter::DavProp(std::string_view local, std::string_view innerXml) {
  AppendDavElement(buffer_, local, innerXml);
}

TDavTags::TDavTags(std::string_view local)
    : Open("<D:" + std::string(local) + ">"),
      Close("</D:" + std::string(local) + ">"),
      Empty("<D:" + std::string(local) + "/>") {}

void TMultistatusWriter::DavProp(const TDavTags& tags, std::string_view innerXml) {
  if (innerXml.empty()) {
    buffer_ += tags.Empty;
    return;
  }
  buffer_ += tags.Open;
  buffer_ += innerXml;
  buffer_ += tags.Close;
}

void TMultistatusWriter::DavTextProp(const TDavTags& tags, std::string_view text) {
  if (text.empty()) {
    buffer_ += tags.Empty;
    return;
  }
  buffer_ += tags.Open;
  AppendXmlEscaped(buffer_, text);
  buffer_ += tags.Close;
}

// Escapes straight into the buffer; going through AppendDavElement would need an escaped copy of
// the text first.
void TMultistatusWriter::DavTextProp(std::string_view local, std::string_view text) {
  if (text.empty()) {
    AppendDavElement(buffer_, local, {});
    return;
  }
  buffer_ += "<D:";
  buffer_ += local;
  buffer_ += '>';
  AppendXmlEscaped(buffer_, text);
  buffer_ += "</D:";
  buffer_ += local;
  buffer_ += '>';
}

void TMultistatusWriter::Prop(std::string_view propertyNamespace, std::string_view name,
                              std::string_view valueXml, bool raw) {
  // A raw value brings its own tags and declarations, so the name arguments are ignored. An empty
  // one falls through and is written as an empty element made from the name.
  if (raw && !valueXml.empty()) {
    buffer_ += valueXml;
    return;
  }
  if (propertyNamespace == kDavNamespace) {
    AppendDavElement(buffer_, name, valueXml);
    return;
  }
  // Another namespace (or none) is declared on the element itself, so that the value may be moved
  // anywhere and no prefix is ever taken from a neighbour.
  const std::string_view prefix = propertyNamespace.empty() ? "" : "ns0:";
  buffer_ += '<';
  buffer_ += prefix;
  buffer_ += name;
  // Namespace "urn:x", name "a" and value "1" give <ns0:a xmlns:ns0="urn:x">1</ns0:a>. With no
  // namespace the result is <a xmlns="">1</a>, where the empty declaration keeps a surrounding
  // default namespace from applying.
  buffer_ += propertyNamespace.empty() ? " xmlns=\"" : " xmlns:ns0=\"";
  AppendXmlEscaped(buffer_, propertyNamespace, true);
  buffer_ += '"';
  if (valueXml.empty()) {
    buffer_ += "/>";
    return;
  }
  buffer_ += '>';
  buffer_ += valueXml;
  buffer_ += "</";
  buffer_ += prefix;
  buffer_ += name;
  buffer_ += '>';
}

void TMultistatusWriter::Status(int status) {
  AppendStatusElement(buffer_, status);
}

void TMultistatusWriter::Error(std::string_view davCondition) {
  buffer_ += "<D:error>";
  AppendDavElement(buffer_, davCondition, {});
  buffer_ += "</D:error>";
}

void TMultistatusWriter::EndResponse() {
  buffer_ += "</D:response>\n";
  // Tested only here, so text leaves the buffer in whole responses until Finish sends the rest.
  if (buffer_.size() >= kFlushSize) Flush();
}

void TMultistatusWriter::Finish() {
  buffer_ += "</D:multistatus>\n";
  Flush();
}

void TMultistatusWriter::Flush() {
  // If this throws, the clear below is skipped and the text stays in buffer_.
  out_.WriteString(buffer_);
  buffer_.clear();
}

std::string ActiveLockXml(bool exclusive, bool infinite, std::string_view ownerXml, long timeoutSeconds,
                          std::string_view token, std::string_view lockRootHref) {
  std::string xml = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  xml += exclusive ? "<D:exclusive/>" : "<D:shared/>";
  xml += "</D:lockscope><D:depth>";
  xml += infinite ? "infinity" : "0";
  xml += "</D:depth>";
  if (!ownerXml.empty()) AppendDavElement(xml, "owner", ownerXml);
  xml += "<D:timeout>";
  // 600 gives "Second-600", 0 gives "Second-0" and -1 gives "Infinite".
  xml += timeoutSeconds < 0 ? "Infinite" : "Second-" + std::to_string(timeoutSeconds);
  xml += "</D:timeout><D:locktoken>";
  AppendHref(xml, token);
  xml += "</D:locktoken><D:lockroot>";
  AppendHref(xml, lockRootHref);
  xml += "</D:lockroot></D:activelock>";
  return xml;
}

std::string LockDiscoveryBody(std::string_view activeLocks) {
  std::string xml(kXmlDeclaration);
  // Binds the prefix D that the activelock pieces use without declaring it themselves.
  xml += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  xml += activeLocks;
  xml += "</D:lockdiscovery></D:prop>\n";
  return xml;
}

std::string DavErrorBody(std::string_view condition, const std::vector<std::string>& hrefs) {
  std::string inner;
  for (const std::string& href : hrefs) AppendHref(inner, href);
  std::string xml(kXmlDeclaration);
  xml += "<D:error xmlns:D=\"DAV:\">";
  // Without hrefs the inner text is empty and the condition becomes a self-closed element;
  // otherwise it wraps one D:href per entry, in the order given.
  AppendDavElement(xml, condition, inner);
  xml += "</D:error>\n";
  return xml;
}

}  // namespace httpserver
