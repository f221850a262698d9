// The WebDAV XML: any bytes as a PROPFIND, a PROPPATCH and a LOCK body. A refusal is 400 or 422. What
// the reader keeps must stand on its own: a dead property value or a lock owner read again inside a
// fresh body gives back the same text. What the writers make from it, and from the input as an
// href, must read back as well-formed XML.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/DavXml.h"
#include "app/sharing/DavXmlReader.h"
#include "app/sharing/DavXmlWriter.h"
#include "platform/Classes.h"

namespace {

using namespace httpserver;

/// Keeps the text of a document, to compare escaped text with what a reader makes of it.
class TTextCollector : public TXmlEventHandler {
 public:
  void StartElement(const TXmlElement& element) override {
    for (const TXmlAttribute& attribute : element.Attributes) Attributes += attribute.Value;
  }
  void EndElement() override {}
  void Text(std::string_view text) override { Content += text; }
  std::string Attributes;
  std::string Content;
};

template <typename TParse>
auto Attempt(TParse parse) -> std::optional<decltype(parse())> {
  try {
    return parse();
  } catch (const EDavXmlError& error) {
    if (error.Status() != 400 && error.Status() != 422) std::abort();
    return std::nullopt;
  }
}

/// Reads `xml` or stops the run: the writers must never make a document the reader refuses. A value
/// taken at the deepest nesting a body allows lies a few levels deeper in an answer.
void MustRead(std::string_view xml) {
  TTextCollector collector;
  try {
    ReadXml(xml, collector, kMaxXmlDepth + 8);
  } catch (const EDavXmlError&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto propfind = Attempt([&] { return ParsePropfind(body); });
  const auto ops = Attempt([&] { return ParsePropPatch(body); });
  const auto lock = Attempt([&] { return ParseLockInfo(body); });

  TMemoryStream stream;
  TMultistatusWriter writer(stream);
  writer.BeginResponse(body);
  std::vector<TMultistatusWriter::TProp> props;
  if (propfind) {
    for (const TDavPropName& name : propfind->Props) props.push_back({name, XmlEscape(body), false});
    for (const TDavPropName& name : propfind->Include) props.push_back({name, "", false});
  }
  if (ops) {
    for (const TPropPatchOp& op : *ops) {
      if (op.Remove) {
        if (!op.ValueXml.empty()) std::abort();
        continue;
      }
      const auto again = Attempt([&] {
        return ParsePropPatch("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" + op.ValueXml +
                              "</D:prop></D:set></D:propertyupdate>");
      });
      if (!again || again->size() != 1 || (*again)[0].Name != op.Name ||
          (*again)[0].ValueXml != op.ValueXml) {
        std::abort();
      }
      props.push_back({op.Name, op.ValueXml, true});
    }
  }
  writer.PropStat(200, props);
  if (lock && *lock) {
    const auto again = Attempt([&] {
      return ParseLockInfo(
          "<D:lockinfo "
          "xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
          "<D:owner>" +
          (*lock)->OwnerXml + "</D:owner></D:lockinfo>");
    });
    if (!again || !*again || (*again)->OwnerXml != (*lock)->OwnerXml) std::abort();
    writer.PropStat(
        200, {{{"DAV:", "lockdiscovery"}, ActiveLockXml(true, true, (*lock)->OwnerXml, 60, body, body)}});
  }
  writer.EndResponse();
  writer.Finish();
  MustRead(stream.DataString());
  MustRead(DavErrorBody("lock-token-submitted", {std::string(body)}));

  // Escaped text reads back as the escaped text's own content, in an element and in an attribute.
  std::string document = "<r a=\"";
  AppendXmlEscaped(document, body, true);
  document += "\">" + XmlEscape(body) + "</r>";
  TTextCollector collector;
  try {
    ReadXml(document, collector);
  } catch (const EDavXmlError&) {
    std::abort();
  }
  std::string attributeAgain;
  AppendXmlEscaped(attributeAgain, collector.Attributes, true);
  std::string escapedAttribute;
  AppendXmlEscaped(escapedAttribute, body, true);
  if (XmlEscape(collector.Content) != XmlEscape(body) || attributeAgain != escapedAttribute) std::abort();
  return 0;
}
