/*
 * Drives expat over a body and passes its callbacks to a TXmlEventHandler as start, end and text
 * events; TXmlFragmentWriter goes the other way and turns such events back into text that stands
 * alone. For a start tag expat first reports the namespace declarations, which are gathered, and
 * then the element, which Start joins with its attributes, the language in force and the depth. An
 * error in a callback, the handler's own included, is kept and raised from Read when expat has
 * returned.
 */
#include "app/sharing/DavXmlReader.h"

#include <expat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/sharing/XmlEscape.h"

namespace httpserver {
namespace {

// Expat hands names on as "URI\nlocal\nprefix". LF cannot be part of a local name or a prefix, and
// expat refuses a namespace URI that holds the separator, so the split is unambiguous.
constexpr char kSeparator = '\n';

// Two separators mean a prefixed name, one a name in the default namespace, none a name without a
// namespace. With the LF shown as |, "DAV:|prop|D" splits into "DAV:", "prop" and "D". The parts
// are views into `raw`.
TXmlName SplitName(std::string_view raw) {
  const std::size_t first = raw.find(kSeparator);
  if (first == std::string_view::npos) return {.Namespace = {}, .Local = raw, .Prefix = {}};
  const std::string_view rest = raw.substr(first + 1);
  const std::size_t second = rest.find(kSeparator);
  if (second == std::string_view::npos)
    return {.Namespace = raw.substr(0, first), .Local = rest, .Prefix = {}};
  return {
      .Namespace = raw.substr(0, first), .Local = rest.substr(0, second), .Prefix = rest.substr(second + 1)};
}

struct TParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using TParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, TParserFree>;

/// One reading: expat's callbacks turned into the handler's, with the refusals on the way. Errors
/// never unwind through expat's C frames: they are kept, the parser is stopped, and Read raises them
/// once expat has returned.
class TReader {
 public:
  TReader(TXmlEventHandler& handler, int maxDepth) : handler_(handler), maxDepth_(maxDepth) {}

  void Read(std::string_view body) {
    parser_.reset(XML_ParserCreateNS(nullptr, kSeparator));
    if (!parser_) throw std::bad_alloc();
    XML_Parser parser = parser_.get();
    XML_SetUserData(parser, this);
    XML_SetReturnNSTriplet(parser, XML_TRUE);  // prefixes, so that values can be written back as sent
    XML_SetElementHandler(parser, &TReader::OnStart, &TReader::OnEnd);
    XML_SetCharacterDataHandler(parser, &TReader::OnText);
    XML_SetStartNamespaceDeclHandler(parser, &TReader::OnNamespace);
    // No document type: the first sign of one stops the reading, so no entity is ever declared,
    // expanded or fetched.
    XML_SetStartDoctypeDeclHandler(parser, &TReader::OnDoctype);
    XML_SetEntityDeclHandler(parser, &TReader::OnEntityDecl);
    XML_SetSkippedEntityHandler(parser, &TReader::OnSkippedEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // XML_Parse takes an int length: a longer body goes in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    // A piece is 1 GiB, which fits an int: a body of 2.5 GiB goes in as 1, 1 and 0.5 GiB, and only
    // the last call is marked final.
    std::size_t offset = 0;
    XML_Status status = XML_STATUS_OK;
    // Runs at least once, so an empty body also gets its final call and is reported as having no
    // element instead of passing as read.
    do {
      const std::size_t length = std::min(kPiece, body.size() - offset);
      const bool last = offset + length == body.size();
      status = XML_Parse(parser, body.data() + offset, static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
      offset += length;
    } while (status == XML_STATUS_OK && offset < body.size());
    // Checked before the status: a stopped parser reports only that parsing was aborted, which
    // would hide the real reason.
    if (failure_) std::rethrow_exception(failure_);
    if (status != XML_STATUS_OK) {
      throw EDavXmlError(400, Format("Not well-formed XML at line %lu, column %lu: %s",
                                     static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                                     static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)),
                                     XML_ErrorString(XML_GetErrorCode(parser))));
    }
  }

 private:
  static TReader& Self(void* data) { return *static_cast<TReader*>(data); }

  /// Runs one callback's work; an error stops the parser and is kept for Read.
  template <typename TWork>
  void Guarded(TWork&& work) {
    if (failure_) return;  // expat may still report an element's end after a stop
    try {
      work();
    } catch (...) {
      failure_ = std::current_exception();
      XML_StopParser(parser_.get(), XML_FALSE);
    }
  }

  // Throws, so it may be called only inside Guarded, which keeps the exception out of expat's
  // frames.
  void Refuse(const char* reason) {
    throw EDavXmlError(400,
                       Format("Refused XML at line %lu: %s",
                              static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_.get())), reason));
  }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    TReader& self = Self(data);
    self.Guarded([&] { self.Start(name, attributes); });
  }
  static void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
    TReader& self = Self(data);
    self.Guarded([&] {
      --self.depth_;
      self.languages_.pop_back();
      self.handler_.EndElement();
    });
  }
  static void XMLCALL OnText(void* data, const XML_Char* text, int length) {
    TReader& self = Self(data);
    // Expat may deliver one run of text in several calls, so handlers must append. The text is not
    // null-terminated, hence the explicit length.
    self.Guarded([&] { self.handler_.Text(std::string_view(text, static_cast<std::size_t>(length))); });
  }
  static void XMLCALL OnNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    TReader& self = Self(data);
    self.Guarded([&] {
      // Expat passes a null prefix for the default namespace, and a null URI where a declaration
      // with an empty value takes it back; both become empty strings.
      const std::string_view uriText = uri != nullptr ? uri : "";
      if (uriText.find(kSeparator) != std::string_view::npos) self.Refuse("a line feed in a namespace name");
      self.declarations_.push_back({prefix != nullptr ? prefix : "", std::string(uriText)});
    });
  }
  static void XMLCALL OnDoctype(void* data, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                                const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
    TReader& self = Self(data);
    self.Guarded([&] { self.Refuse("a document type declaration (DOCTYPE) is not accepted"); });
  }
  static void XMLCALL OnEntityDecl(void* data, const XML_Char* /*name*/, int /*isParameter*/,
                                   const XML_Char* /*value*/, int /*length*/, const XML_Char* /*base*/,
                                   const XML_Char* /*systemId*/, const XML_Char* /*publicId*/,
                                   const XML_Char* /*notation*/) {
    TReader& self = Self(data);
    self.Guarded([&] { self.Refuse("an entity declaration is not accepted"); });
  }
  static void XMLCALL OnSkippedEntity(void* data, const XML_Char* /*name*/, int /*isParameter*/) {
    TReader& self = Self(data);
    self.Guarded([&] { self.Refuse("an entity reference is not accepted"); });
  }

  void Start(const XML_Char* name, const XML_Char** attributes) {
    // The root has depth 1, so with a limit of 2 the third nested element is refused.
    if (++depth_ > maxDepth_) Refuse("elements are nested too deeply");
    attributes_.clear();
    // An element without xml:lang takes its parent's, so the back of languages_ is the language in
    // force. OnEnd pops one entry for each pushed here.
    std::string language = languages_.empty() ? std::string() : languages_.back();
    for (const XML_Char** pair = attributes; *pair != nullptr; pair += 2) {
      const TXmlAttribute& attribute = attributes_.emplace_back(TXmlAttribute{SplitName(pair[0]), pair[1]});
      if (attribute.Name.Is(kXmlNamespace, "lang")) language = attribute.Value;
    }
    languages_.push_back(std::move(language));
    declarationViews_.clear();
    for (const auto& [prefix, uri] : declarations_) declarationViews_.push_back({prefix, uri});
    const TXmlElement element{.Name = SplitName(name),
                              .Attributes = attributes_,
                              .Declarations = declarationViews_,
                              .Language = languages_.back(),
                              .Depth = depth_};
    handler_.StartElement(element);
    // These belonged to this start tag alone. Kept, they would be handed to the next element as
    // well; cleared before the handler ran, they would be gone while it may still look at them.
    declarations_.clear();
  }

  TXmlEventHandler& handler_;
  const int maxDepth_;
  TParser parser_;
  std::exception_ptr failure_;
  int depth_ = 0;
  std::vector<std::string> languages_;  // the xml:lang in scope of each open element
  std::vector<std::pair<std::string, std::string>> declarations_;  // those of the next start tag
  std::vector<TXmlNamespaceDeclaration> declarationViews_;
  std::vector<TXmlAttribute> attributes_;
};

}  // namespace

void ReadXml(std::string_view body, TXmlEventHandler& handler, int maxDepth) {
  TReader(handler, maxDepth).Read(body);
}

// The search runs from the newest binding back, so an inner declaration hides an outer one. With
// no binding, the empty prefix means no namespace, while any other gives null. The result can
// point into bindings_ and is good only until that vector changes.
const std::string* TXmlFragmentWriter::Bound(std::string_view prefix) const {
  static const std::string kNoNamespace;
  for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding) {
    if (binding->Prefix == prefix) return &binding->Uri;
  }
  return prefix.empty() ? &kNoNamespace : nullptr;
}

void TXmlFragmentWriter::Declare(std::string_view prefix, std::string_view uri) {
  if (prefix == "xml") return;  // bound by XML itself
  const std::string* bound = Bound(prefix);
  // Inside an element that bound D to "DAV:", a nested D name needs no new declaration. An
  // unprefixed name without a namespace, inside an element with a default namespace, does get an
  // empty xmlns that undoes it.
  if (bound != nullptr && *bound == uri) return;
  bindings_.push_back({std::string(prefix), std::string(uri)});
  out_ += prefix.empty() ? " xmlns=\"" : " xmlns:";
  if (!prefix.empty()) {
    out_ += prefix;
    out_ += "=\"";
  }
  AppendXmlEscaped(out_, uri, true);
  out_ += '"';
}

// The end of a start tag is held back until content comes, so that EndElement can still close an
// empty element in the short form.
void TXmlFragmentWriter::CloseStartTag() {
  if (startTagOpen_) out_ += '>';
  startTagOpen_ = false;
}

void TXmlFragmentWriter::StartElement(const TXmlElement& element) {
  CloseStartTag();
  const bool outermost = open_.empty();
  std::string qualifiedName(element.Name.Prefix);
  if (!qualifiedName.empty()) qualifiedName += ':';
  qualifiedName += element.Name.Local;
  // The count is taken before Declare adds this element's bindings, so that EndElement can cut the
  // list back to what held outside it.
  open_.push_back({qualifiedName, bindings_.size()});

  out_ += '<';
  out_ += qualifiedName;
  for (const TXmlNamespaceDeclaration& declaration : element.Declarations) {
    Declare(declaration.Prefix, declaration.Uri);
  }
  // Covers a prefix declared on an ancestor outside the fragment: with D bound on the request's
  // root element, a value D:x gets the declaration written on itself.
  Declare(element.Name.Prefix, element.Name.Namespace);
  for (const TXmlAttribute& attribute : element.Attributes) {
    // An unprefixed attribute is in no namespace, whatever the default is, so it needs no
    // declaration.
    if (!attribute.Name.Prefix.empty()) Declare(attribute.Name.Prefix, attribute.Name.Namespace);
  }
  bool ownLanguage = false;
  for (const TXmlAttribute& attribute : element.Attributes) {
    out_ += ' ';
    if (!attribute.Name.Prefix.empty()) {
      out_ += attribute.Name.Prefix;
      out_ += ':';
    }
    out_ += attribute.Name.Local;
    out_ += "=\"";
    AppendXmlEscaped(out_, attribute.Value, true);
    out_ += '"';
    ownLanguage = ownLanguage || attribute.Name.Is(kXmlNamespace, "lang");
  }
  // Only the outermost element needs the inherited language, as those within take it from there.
  // Beside an xml:lang of its own it would be a repeated attribute, which is not well-formed.
  if (outermost && !ownLanguage && !element.Language.empty()) {
    out_ += " xml:lang=\"";
    AppendXmlEscaped(out_, element.Language, true);
    out_ += '"';
  }
  startTagOpen_ = true;
}

void TXmlFragmentWriter::EndElement() {
  if (open_.empty()) return;
  if (startTagOpen_) {
    out_ += "/>";
    startTagOpen_ = false;
  } else {
    out_ += "</";
    out_ += open_.back().QualifiedName;
    out_ += '>';
  }
  bindings_.resize(open_.back().Bindings);
  open_.pop_back();
}

void TXmlFragmentWriter::Text(std::string_view text) {
  // Must come first, or the text would land inside the start tag. With no element open it changes
  // nothing and the text stands on its own, as it can in a lock's owner.
  CloseStartTag();
  AppendXmlEscaped(out_, text);
}

}  // namespace httpserver
