// The guarded XML reader under the WebDAV bodies: expat with namespace processing, elements handed on
// by namespace URI and local name, no DTD of any kind and a cap on nesting; and the writer that turns
// elements read by it back into self-contained XML (dead property values, lock owners).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/DavXml.h"

namespace httpserver {

/// Elements nested deeper than this are refused in a request body.
inline constexpr int kMaxXmlDepth = 64;

/// The namespace the `xml` prefix is always bound to (xml:lang).
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

/// An element's or attribute's name as the document bound it.
struct TXmlName {
  std::string_view Namespace;  // "" for none
  std::string_view Local;
  std::string_view Prefix;  // "" for the default namespace or none
  bool Is(std::string_view ns, std::string_view local) const { return Namespace == ns && Local == local; }
};

struct TXmlAttribute {
  TXmlName Name;
  std::string_view Value;
};

/// A namespace declaration on an element: Prefix "" declares the default namespace, Uri "" takes it
/// back (xmlns="").
struct TXmlNamespaceDeclaration {
  std::string_view Prefix;
  std::string_view Uri;
};

/// A start tag. Every view is valid during the StartElement call only.
struct TXmlElement {
  TXmlName Name;
  std::span<const TXmlAttribute> Attributes;  // without the namespace declarations
  std::span<const TXmlNamespaceDeclaration> Declarations;
  std::string_view Language;  // the xml:lang in scope, its own or an ancestor's
  int Depth = 0;              // 1 for the root
};

/// What the reader reports, in document order. Comments, processing instructions and the XML
/// declaration are not reported; CDATA sections arrive as text. Text may come in several pieces.
class TXmlEventHandler {
 public:
  virtual ~TXmlEventHandler() = default;
  virtual void StartElement(const TXmlElement& element) = 0;
  virtual void EndElement() = 0;
  virtual void Text(std::string_view text) = 0;
};

/// Reads a whole document into `handler`. Raises EDavXmlError (400) for XML that is not well-formed
/// or that this reader refuses: a document type declaration (refused as it starts, before any of it
/// is read on), an entity reference other than the predefined ones, nesting deeper than `maxDepth`,
/// a namespace prefix without a declaration. An error the handler raises stops the reading and comes
/// out unchanged.
void ReadXml(std::string_view body, TXmlEventHandler& handler, int maxDepth = kMaxXmlDepth);

/// Writes elements and text given to it as self-contained XML into a string: each element declares
/// the namespace prefixes its name and attributes use that are not yet declared in what was written
/// around it, and keeps the declarations it carried; the outermost elements also get the xml:lang
/// they inherited. Text is escaped.
class TXmlFragmentWriter {
 public:
  explicit TXmlFragmentWriter(std::string& out) : out_(out) {}

  void StartElement(const TXmlElement& element);
  void EndElement();
  void Text(std::string_view text);
  /// The number of elements started and not yet ended.
  std::size_t OpenElements() const { return open_.size(); }

 private:
  struct TBinding {
    std::string Prefix;
    std::string Uri;
  };
  struct TOpenElement {
    std::string QualifiedName;
    std::size_t Bindings;  // bindings_.size() before this element's own
  };

  /// The URI `prefix` is bound to in what was written; "" for an unbound default namespace, nullptr
  /// for another unbound prefix.
  const std::string* Bound(std::string_view prefix) const;
  /// Declares `prefix` as `uri` on the start tag being written unless it is bound so already.
  void Declare(std::string_view prefix, std::string_view uri);
  void CloseStartTag();

  std::string& out_;
  std::vector<TBinding> bindings_;
  std::vector<TOpenElement> open_;
  bool startTagOpen_ = false;
};

}  // namespace httpserver
