// The XML request bodies of WebDAV (PROPFIND, PROPPATCH, LOCK) read into plain records. Elements are
// matched by namespace URI and local name, never by prefix; unknown elements are passed over unless
// they make the request ambiguous. Bodies with a document type declaration, entities other than the
// predefined ones, nesting deeper than 64 elements or bytes that are not UTF-8 (or the encoding the
// XML declaration names) are refused before anything is expanded (DavXmlReader does the reading).
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

namespace httpserver {

/// The namespace of WebDAV's own elements and properties.
inline constexpr std::string_view kDavNamespace = "DAV:";

/// A body that cannot be taken. Status() is what the handler answers with:
///   400  not well-formed XML, or XML this reader refuses (a DOCTYPE, an entity other than the five
///        predefined ones, nesting deeper than 64 elements, an unbound prefix, bytes that are not
///        valid in the document's encoding);
///   422  well-formed XML that does not say what the method needs (another root element, a PROPFIND
///        naming more than one of allprop / propname / prop, a PROPPATCH without set or remove, a
///        lockinfo without one lock scope or without the write lock type).
/// Message() names the fault (and for 400 its line and column) without quoting the body.
class EDavXmlError : public Exception {
 public:
  EDavXmlError(int status, std::string message) : Exception(std::move(message)), status_(status) {}
  const char* ClassName() const noexcept override { return "EDavXmlError"; }
  int Status() const noexcept { return status_; }

 private:
  int status_;
};

/// A property's name: its namespace URI ("" for none) and local name.
struct TDavPropName {
  std::string Namespace;
  std::string Name;
  auto operator<=>(const TDavPropName&) const = default;
};

/// What a PROPFIND asks for. Props lists the names of a `prop` request, Include the names of an
/// allprop's `include`; both in document order with repeats dropped.
struct TPropfindRequest {
  enum class TKind { AllProp, PropName, Prop } Kind = TKind::AllProp;
  std::vector<TDavPropName> Props;
  std::vector<TDavPropName> Include;
};

/// Reads a PROPFIND body (DAV:propfind). A body that is empty or only white space asks for allprop.
/// `include` is accepted only beside allprop. Raises EDavXmlError.
TPropfindRequest ParsePropfind(std::string_view body);

/// One change of a PROPPATCH. For a set, ValueXml is the property element itself, self-contained so
/// that it can be stored and later given back inside any document: it declares every namespace
/// prefix its elements and attributes use (and keeps the declarations it carried), its text is
/// escaped (CDATA sections become escaped text), its child elements and attributes stay, and an
/// xml:lang it inherits from an ancestor in the request is written on it. Comments and processing
/// instructions inside the value are dropped. For a remove, ValueXml is empty.
struct TPropPatchOp {
  bool Remove = false;
  TDavPropName Name;
  std::string ValueXml;
};

/// Reads a PROPPATCH body (DAV:propertyupdate): its changes in document order, sets and removes
/// interleaved as sent. A body without any change is refused (422). Raises EDavXmlError.
std::vector<TPropPatchOp> ParsePropPatch(std::string_view body);

enum class TDavLockScopeXml { Exclusive, Shared };

/// What a LOCK request's lockinfo says. OwnerXml is the content of DAV:owner (text and elements),
/// self-contained as a set's ValueXml is; empty when the request names no owner.
struct TLockInfo {
  TDavLockScopeXml Scope = TDavLockScopeXml::Exclusive;
  std::string OwnerXml;
};

/// Reads a LOCK body (DAV:lockinfo); nullopt for a body that is empty or only white space (a
/// refresh). The lockinfo needs exactly one lock scope (exclusive or shared) and the write lock type;
/// anything else there, or a second owner, is refused (422). Raises EDavXmlError.
std::optional<TLockInfo> ParseLockInfo(std::string_view body);

}  // namespace httpserver
