/*
 * Checks the XML of WebDAV in both directions: the parsers for PROPFIND, PROPPATCH and LOCK
 * bodies, and the writers for multistatus, lock and error answers. Property values are compared
 * byte for byte, since their exact text is part of the result. Whole answers are compared by
 * meaning: Canonical() runs ReadXml with a TCanonicalText handler, which drops prefixes and
 * escaping. Several tests close the loop by feeding parsed values to the writer, or written text
 * back to a parser.
 */
#include "app/sharing/DavXml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/DavXmlReader.h"
#include "app/sharing/DavXmlWriter.h"
#include "platform/Classes.h"

namespace httpserver {
namespace {

using namespace std::string_literals;
using TKind = TPropfindRequest::TKind;

// Both input and expectation: request bodies begin with it in some cases, and every written
// document must begin with exactly these bytes.
const std::string kPrologue = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

/// A document as its reader sees it: every name with its namespace URI ({uri}local), attributes
/// sorted, text as read, "</>" for an end tag. Prefixes and the way text was escaped leave no trace,
/// so two documents that mean the same compare equal.
class TCanonicalText : public TXmlEventHandler {
 public:
  // The handler gets no namespace declarations as attributes, so only real ones are listed. Values
  // go in unescaped, which makes the result good for comparing but not for parsing again.
  void StartElement(const TXmlElement& element) override {
    text_ += "<" + Expanded(element.Name);
    std::vector<std::string> attributes;
    for (const TXmlAttribute& attribute : element.Attributes) {
      attributes.push_back(" " + Expanded(attribute.Name) + "=\"" + std::string(attribute.Value) + "\"");
    }
    // Attribute order means nothing in XML, so sorting keeps it from making equal elements differ.
    std::sort(attributes.begin(), attributes.end());
    for (const std::string& attribute : attributes) text_ += attribute;
    text_ += ">";
  }
  // No name is needed, because ReadXml refuses mismatched tags. An empty-element tag and a start
  // and end pair come out the same, as "<{}bare></>".
  void EndElement() override { text_ += "</>"; }
  void Text(std::string_view text) override { text_ += text; }
  const std::string& Result() const { return text_; }

 private:
  static std::string Expanded(const TXmlName& name) {
    // The xml prefix is bound to one fixed namespace, so the short form is unambiguous and keeps
    // xml:lang readable in the expectations.
    if (name.Namespace == kXmlNamespace) return "xml:" + std::string(name.Local);
    return "{" + std::string(name.Namespace) + "}" + std::string(name.Local);
  }
  std::string text_;
};

// Lets exceptions from ReadXml through, so a call also serves as a check that the text is
// well-formed.
std::string Canonical(std::string_view xml) {
  TCanonicalText canonical;
  ReadXml(xml, canonical);
  return canonical.Result();
}

// The argument is pasted in as it is, so it must already be XML. Only D is bound around it: a
// fragment using any other prefix has to declare it itself, which is what the tests on stored
// values rely on.
std::string PropertyUpdate(std::string_view setProps) {
  return "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" + std::string(setProps) +
         "</D:prop></D:set></D:propertyupdate>";
}

/// A stored value must stand on its own: read again from a fresh document it is the same property,
/// written the same way, with the same meaning.
void ExpectSelfContained(const TPropPatchOp& op) {
  SCOPED_TRACE(op.ValueXml);
  std::vector<TPropPatchOp> again;
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
  // with its next value.
  ASSERT_NO_THROW(again = ParsePropPatch(PropertyUpdate(op.ValueXml)));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Name, op.Name);
  EXPECT_EQ(again[0].ValueXml, op.ValueXml);
  // Reads the value with no wrapper at all. A value that used D: without declaring it would pass
  // the parse above, where the wrapper binds D, and fail here.
  EXPECT_EQ(Canonical(again[0].ValueXml), Canonical(op.ValueXml));
}

// ---- PROPFIND ----

struct TPropfindCase {
  // The cases fill this by position, so the order of the fields matters. Props belongs to a prop
  // request and Include to allprop; the list that does not apply must come back empty.
  const char* Name;
  std::string Body;
  TKind Kind;
  std::vector<TDavPropName> Props;
  std::vector<TDavPropName> Include;
};

// Writes the byte order mark FF FE and then each character followed by a zero byte. That is right
// for ASCII only, where the high byte of a UTF-16 unit is zero.
std::string Utf16Le(std::string_view ascii) {
  std::string bytes = "\xFF\xFE";
  for (const char c : ascii) bytes += {c, '\0'};
  return bytes;
}

TEST(DavXml, PropfindBodies) {
  // In the case on names by namespace, b:getetag is dropped because its prefix is bound to DAV:,
  // which repeats a:getetag. The second a:prop rebinds its own prefix to urn:not-dav, so it is an
  // unknown element and notasked is never collected. In the case with D:unknown, the allprop
  // inside must not count, or the body would ask for two kinds at once and be refused.
  const std::vector<TPropfindCase> cases{
      {"empty body", "", TKind::AllProp, {}, {}},
      {"white space only", " \r\n\t", TKind::AllProp, {}, {}},
      {"allprop",
       kPrologue + "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
       TKind::AllProp,
       {},
       {}},
      {"propname in the default namespace",
       "<propfind xmlns=\"DAV:\"><propname/></propfind>",
       TKind::PropName,
       {},
       {}},
      {"prop: names by namespace, never by prefix; repeats dropped",
       "<a:propfind xmlns:a=\"DAV:\" xmlns=\"urn:default\"><a:prop>"
       "<a:getetag/><a:displayname xmlns:a=\"urn:not-dav\"/><b:color xmlns:b=\"urn:x\"/>"
       "<size/><bare xmlns=\"\"/><b:getetag xmlns:b=\"DAV:\"/><c:color xmlns:c=\"urn:x\">ignored</c:color>"
       "</a:prop><a:prop xmlns:a=\"urn:not-dav\"><a:notasked/></a:prop></a:propfind>",
       TKind::Prop,
       {{"DAV:", "getetag"},
        {"urn:not-dav", "displayname"},
        {"urn:x", "color"},
        {"urn:default", "size"},
        {"", "bare"}},
       {}},
      {"allprop with include",
       "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:supported-live-property-set/>"
       "<x:quota xmlns:x=\"urn:x\"/></D:include></D:propfind>",
       TKind::AllProp,
       {},
       {{"DAV:", "supported-live-property-set"}, {"urn:x", "quota"}}},
      {"comments, processing instructions, white space and unknown elements pass by",
       kPrologue +
           "<!-- before -->\n<?app hint?>\n<D:propfind xmlns:D=\"DAV:\">\n  <!-- inside --><?pi x?>\n"
           "  <D:unknown><D:allprop/></D:unknown>\n  <D:prop>text <D:getcontentlength/>\n  </D:prop>\n"
           "</D:propfind>\n<!-- after -->\n",
       TKind::Prop,
       {{"DAV:", "getcontentlength"}},
       {}},
      {"ISO-8859-1 as the declaration says",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
       "<x:caf\xE9 xmlns:x=\"urn:x\"/></D:prop></D:propfind>",
       TKind::Prop,
       {{"urn:x", "caf\xC3\xA9"}},
       {}},
      {"UTF-16 with its byte order mark",
       Utf16Le("<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>"),
       TKind::PropName,
       {},
       {}},
  };
  for (const TPropfindCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // Created anew for each case, so that nothing from an earlier parse can fill Props or Include.
    TPropfindRequest request;
    ASSERT_NO_THROW(request = ParsePropfind(test.Body));
    EXPECT_EQ(request.Kind, test.Kind);
    EXPECT_EQ(request.Props, test.Props);
    EXPECT_EQ(request.Include, test.Include);
  }
}

// ---- PROPPATCH ----

TEST(DavXml, PropPatchKeepsOrderAndValues) {
  // Set, remove and set again, with "displayname" removed and later set. Applying these changes in
  // another order would give another result, so the parser must keep document order within and
  // across the blocks.
  const std::string body =
      kPrologue +
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"http://ns.example.com/z/\" xml:lang=\"en\">\n"
      "  <D:set><D:prop><Z:Authors><Z:Author>Jim &amp; Roy</Z:Author><Z:Author>Roy</Z:Author></Z:Authors>"
      "</D:prop></D:set>\n"
      "  <D:remove><D:prop><Z:Copyright-Owner/><D:displayname/></D:prop></D:remove>\n"
      "  <D:set><D:prop>\n"
      "    <Z:note xml:lang=\"de\" Z:kind=\"plain\" plain=\"a&lt;b&#9;c&quot;\">Text <![CDATA[<not> & "
      "markup]]>"
      " mixed<!-- dropped --> <b xmlns=\"urn:html\">bold</b>\ttail&#13;</Z:note>\n"
      "    <D:displayname>\xC3\x9Cn\xC3\xAF</D:displayname>\n"
      "    <empty/>\n"
      "  </D:prop></D:set>\n"
      "</D:propertyupdate>";
  // Each value carries what it inherited: the Z declaration and xml:lang="en" come from the root,
  // while the note keeps its own "de". The CDATA section turns into escaped text and the comment
  // disappears. The tab in the attribute stays &#9; and the carriage return stays &#13;, since a
  // reader would turn the bare characters into a blank and a line feed. Removals have no value.
  const std::vector<TPropPatchOp> expected{
      {false,
       {"http://ns.example.com/z/", "Authors"},
       "<Z:Authors xmlns:Z=\"http://ns.example.com/z/\" xml:lang=\"en\"><Z:Author>Jim &amp; Roy</Z:Author>"
       "<Z:Author>Roy</Z:Author></Z:Authors>"},
      {true, {"http://ns.example.com/z/", "Copyright-Owner"}, ""},
      {true, {"DAV:", "displayname"}, ""},
      {false,
       {"http://ns.example.com/z/", "note"},
       "<Z:note xmlns:Z=\"http://ns.example.com/z/\" xml:lang=\"de\" Z:kind=\"plain\" "
       "plain=\"a&lt;b&#9;c&quot;\">Text &lt;not&gt; &amp; markup mixed <b xmlns=\"urn:html\">bold</b>"
       "\ttail&#13;</Z:note>"},
      {false,
       {"DAV:", "displayname"},
       "<D:displayname xmlns:D=\"DAV:\" xml:lang=\"en\">\xC3\x9Cn\xC3\xAF</D:displayname>"},
      {false, {"", "empty"}, "<empty xml:lang=\"en\"/>"},
  };
  std::vector<TPropPatchOp> ops;
  ASSERT_NO_THROW(ops = ParsePropPatch(body));
  // Stops the test on a wrong count, since the loop indexes expected by the position in ops.
  ASSERT_EQ(ops.size(), expected.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ops[i].Remove, expected[i].Remove);
    EXPECT_EQ(ops[i].Name, expected[i].Name);
    EXPECT_EQ(ops[i].ValueXml, expected[i].ValueXml);
    // A removal has an empty ValueXml, which could not be read back as a property.
    if (!ops[i].Remove) ExpectSelfContained(ops[i]);
  }
}

TEST(DavXml, PropPatchValuesDeclareThePrefixesTheyUse) {
  // In the first case p means urn:outer on p:x and on the attribute p:a, but urn:inner within p:y.
  // Only the outer binding has to be added to the value. D is left out because nothing in the
  // value uses it.
  const struct {
    const char* Name;
    std::string Body;
    std::string ValueXml;
  } cases[]{
      {"prefix from an ancestor, rebound inside, used by an attribute",
       "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:p=\"urn:outer\"><D:set><D:prop>"
       "<p:x><p:y xmlns:p=\"urn:inner\"><p:z/></p:y><q:w xmlns:q=\"urn:q\" p:a=\"1\"/></p:x>"
       "</D:prop></D:set></D:propertyupdate>",
       "<p:x xmlns:p=\"urn:outer\"><p:y xmlns:p=\"urn:inner\"><p:z/></p:y><q:w xmlns:q=\"urn:q\" "
       "p:a=\"1\"/></p:x>"},
      {"an attribute's prefix bound only on an ancestor",
       "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:t=\"urn:t\"><D:set><D:prop>"
       "<v xmlns=\"urn:v\" t:type=\"int\">5</v></D:prop></D:set></D:propertyupdate>",
       "<v xmlns=\"urn:v\" xmlns:t=\"urn:t\" t:type=\"int\">5</v>"},
      {"the default namespace of the request, and one taken back",
       "<propertyupdate xmlns=\"DAV:\"><set><prop><color xmlns=\"urn:c\"><plain "
       "xmlns=\"\"/></color></prop></set>"
       "</propertyupdate>",
       "<color xmlns=\"urn:c\"><plain xmlns=\"\"/></color>"},
      {"a DAV: property in the default namespace",
       "<propertyupdate xmlns=\"DAV:\"><set><prop><displayname>x</displayname></prop></set></propertyupdate>",
       "<displayname xmlns=\"DAV:\">x</displayname>"},
      {"a declaration the value carries but does not use stays (a type name in text may need it)",
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:v xmlns:x=\"urn:x\" xmlns:xs=\"urn:xs\">xs:int"
       "</x:v></D:prop></D:set></D:propertyupdate>",
       "<x:v xmlns:x=\"urn:x\" xmlns:xs=\"urn:xs\">xs:int</x:v>"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    std::vector<TPropPatchOp> ops;
    ASSERT_NO_THROW(ops = ParsePropPatch(test.Body));
    // Guards the access to ops[0] below.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].ValueXml, test.ValueXml);
    ExpectSelfContained(ops[0]);
  }
}

// ---- LOCK ----

TEST(DavXml, LockInfoBodies) {
  // OwnerXml is the content of the owner element without the element itself, still escaped and
  // with its own declarations. That is why the href gains xmlns:D although the request bound D on
  // the root. An empty body is not an error but a refresh, reported as nullopt.
  const struct {
    const char* Name;
    std::string Body;
    std::optional<TDavLockScopeXml> Scope;  // nullopt: a refresh (no lockinfo)
    std::string OwnerXml;
  } cases[]{
      {"exclusive, owner as an href",
       kPrologue +
           "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
           "</D:locktype><D:owner><D:href>http://example.org/~ejw/contact.html</D:href></D:owner></"
           "D:lockinfo>",
       TDavLockScopeXml::Exclusive, "<D:href xmlns:D=\"DAV:\">http://example.org/~ejw/contact.html</D:href>"},
      {"shared, owner as text, default namespace",
       "<lockinfo xmlns=\"DAV:\"><locktype><write/></locktype><lockscope><shared/></lockscope>"
       "<owner>Jane &lt;jane@example.org&gt;</owner></lockinfo>",
       TDavLockScopeXml::Shared, "Jane &lt;jane@example.org&gt;"},
      {"no owner; an owner inside an unknown element is not the owner",
       "<D:lockinfo xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><x:extra><D:owner>no</D:owner></x:extra><D:lockscope>"
       "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>",
       TDavLockScopeXml::Exclusive, ""},
      {"empty body", "", std::nullopt, ""},
      {"white space only", "\r\n", std::nullopt, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    std::optional<TLockInfo> info;
    ASSERT_NO_THROW(info = ParseLockInfo(test.Body));
    ASSERT_EQ(info.has_value(), test.Scope.has_value());
    // For a refresh both optionals are empty, and reading either of them below would be undefined.
    if (!info) continue;
    EXPECT_EQ(info->Scope, *test.Scope);
    EXPECT_EQ(info->OwnerXml, test.OwnerXml);
  }
}

// ---- Refusals ----

enum class TBody { Propfind, PropPatch, LockInfo };

// Lets one table drive all three parsers. The results are dropped because only the refusal matters
// here.
void Parse(TBody kind, std::string_view body) {
  switch (kind) {
    case TBody::Propfind:
      ParsePropfind(body);
      break;
    case TBody::PropPatch:
      ParsePropPatch(body);
      break;
    case TBody::LockInfo:
      ParseLockInfo(body);
      break;
  }
}

/// The status of the EDavXmlError that reading `body` raises, 0 when it is taken.
int RefusalStatus(TBody kind, std::string_view body) {
  // Catches EDavXmlError alone. Any other exception type leaves this function and fails the test,
  // so a parser cannot pass by throwing something else.
  try {
    Parse(kind, body);
  } catch (const EDavXmlError& error) {
    return error.Status();
  }
  return 0;
}

// Puts depth nested elements right after the first tag of outer that is directly followed by
// another tag. For "<r><x/></r>" and depth 2 the result is "<r><a><a></a></a><x/></r>", whose
// innermost element is at level 3. The outer text must contain "><": without it find returns npos,
// adding 1 wraps to 0, and the nest lands in front of everything.
std::string Nested(const std::string& outer, int depth) {
  std::string xml = outer.substr(0, outer.find("><") + 1);
  for (int i = 0; i < depth; ++i) xml += "<a>";
  for (int i = 0; i < depth; ++i) xml += "</a>";
  return xml + outer.substr(outer.find("><") + 1);
}

// Each level refers ten times to the one before, so the nine levels of &lol9; stand for 10^9
// copies of "lol" in a body of about a kilobyte.
const std::string kBillionLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
    " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
    " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
    " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
    " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
    " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
    " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n]>\n"
    "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:v xmlns:x=\"urn:x\">&lol9;</x:v></D:prop></D:set>"
    "</D:propertyupdate>";

TEST(DavXml, RefusedBodies) {
  // Valid on its own, so a case that puts something before, after or inside it fails for that
  // addition alone.
  const std::string propfind = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  const std::string lockParts =
      "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>";
  const auto lockinfo = [](const std::string& inner) {
    return "<D:lockinfo xmlns:D=\"DAV:\">" + inner + "</D:lockinfo>";
  };
  // The wrong root that is also cut short expects 400, so a parser may not answer 422 as soon as
  // it sees the root: it has to read on to learn whether the document is well-formed. The NUL case
  // needs the s suffix, because a plain literal would end at the NUL and test a truncated body
  // instead.
  const struct {
    const char* Name;
    TBody Kind;
    std::string Body;
    int Status;
  } cases[]{
      // Refused XML and XML that is not well-formed: 400.
      {"billion laughs", TBody::PropPatch, kBillionLaughs, 400},
      {"external entity", TBody::PropPatch,
       "<?xml version=\"1.0\"?><!DOCTYPE D:propertyupdate [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" +
           PropertyUpdate("<x:v xmlns:x=\"urn:x\">&xxe;</x:v>"),
       400},
      {"a DOCTYPE alone", TBody::Propfind, "<!DOCTYPE D:propfind>" + propfind, 400},
      {"an external DTD", TBody::Propfind,
       "<!DOCTYPE D:propfind SYSTEM \"http://example.com/x.dtd\">" + propfind, 400},
      {"an undeclared entity", TBody::PropPatch, PropertyUpdate("<x:v xmlns:x=\"urn:x\">&nbsp;</x:v>"), 400},
      {"nesting 10,000 deep", TBody::PropPatch,
       Nested(PropertyUpdate("<x:v xmlns:x=\"urn:x\"></x:v>"), 10000), 400},
      {"nesting one past the cap", TBody::Propfind, Nested(propfind, kMaxXmlDepth), 400},
      {"invalid UTF-8", TBody::PropPatch, PropertyUpdate("<x:v xmlns:x=\"urn:x\">\xC3\x28</x:v>"), 400},
      {"overlong UTF-8", TBody::PropPatch, PropertyUpdate("<x:v xmlns:x=\"urn:x\">\xC0\xAF</x:v>"), 400},
      {"a control character reference", TBody::PropPatch, PropertyUpdate("<x:v xmlns:x=\"urn:x\">&#1;</x:v>"),
       400},
      {"an unbound prefix", TBody::Propfind, "<D:propfind><D:allprop/></D:propfind>", 400},
      {"an unbound prefix inside a value", TBody::PropPatch, PropertyUpdate("<x:v/>"), 400},
      {"a prefix taken back", TBody::Propfind,
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>", 400},
      {"mismatched end tag", TBody::Propfind, "<D:propfind xmlns:D=\"DAV:\"><D:allprop></D:propfind>", 400},
      {"cut short", TBody::LockInfo, "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>", 400},
      {"two roots", TBody::Propfind, propfind + propfind, 400},
      {"text after the root", TBody::Propfind, propfind + "x", 400},
      {"not XML", TBody::LockInfo, "lock it, please", 400},
      {"a NUL byte", TBody::Propfind, "<D:propfind xmlns:D=\"DAV:\">\0<D:allprop/></D:propfind>"s, 400},
      {"an empty PROPPATCH", TBody::PropPatch, "", 400},
      {"a wrong root that is also not well-formed", TBody::Propfind, "<D:lockinfo xmlns:D=\"DAV:\"><D:x>",
       400},
      // Well-formed, but not what the method needs: 422.
      {"another root", TBody::Propfind, PropertyUpdate("<x:v xmlns:x=\"urn:x\"/>"), 422},
      {"propfind outside DAV:", TBody::Propfind,
       "<D:propfind xmlns:D=\"urn:not-dav\"><D:allprop/></D:propfind>", 422},
      {"propfind without a kind", TBody::Propfind, "<D:propfind xmlns:D=\"DAV:\"/>", 422},
      {"allprop and prop", TBody::Propfind,
       "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:prop><D:getetag/></D:prop></D:propfind>", 422},
      {"include with propname", TBody::Propfind,
       "<D:propfind xmlns:D=\"DAV:\"><D:propname/><D:include><D:getetag/></D:include></D:propfind>", 422},
      {"propertyupdate without a change", TBody::PropPatch,
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop/></D:set></D:propertyupdate>", 422},
      {"lockinfo without a lock type", TBody::LockInfo, lockinfo("<D:lockscope><D:exclusive/></D:lockscope>"),
       422},
      {"lockinfo without a scope", TBody::LockInfo, lockinfo("<D:locktype><D:write/></D:locktype>"), 422},
      {"both scopes", TBody::LockInfo,
       lockinfo("<D:lockscope><D:exclusive/><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"),
       422},
      {"an unknown scope beside a known one", TBody::LockInfo,
       lockinfo("<D:lockscope><D:exclusive/><x:partial xmlns:x=\"urn:x\"/></D:lockscope>"
                "<D:locktype><D:write/></D:locktype>"),
       422},
      {"another lock type", TBody::LockInfo,
       lockinfo("<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:read/></D:locktype>"), 422},
      {"two owners", TBody::LockInfo, lockinfo(lockParts + "<D:owner>a</D:owner><D:owner>b</D:owner>"), 422},
      {"a refresh body that is a propfind", TBody::LockInfo, propfind, 422},
  };
  for (const auto& test : cases) {
    // EXPECT rather than ASSERT, so one wrong status does not hide the remaining rows.
    EXPECT_EQ(RefusalStatus(test.Kind, test.Body), test.Status) << test.Name;
  }
  // The deepest nesting that is taken.
  EXPECT_EQ(RefusalStatus(TBody::Propfind, Nested(propfind, kMaxXmlDepth - 1)), 0);
}

TEST(DavXml, BillionLaughsIsRefusedAtItsDoctype) {
  // A steady clock cannot be set back or forward, so a change of the system time does not disturb
  // the measurement.
  const auto start = std::chrono::steady_clock::now();
  try {
    ParsePropPatch(kBillionLaughs);
    // Without this the test would pass if the body were accepted, since the checks in the handler
    // would simply not run.
    FAIL() << "taken";
  } catch (const EDavXmlError& error) {
    EXPECT_EQ(error.Status(), 400);
    // The status alone would not tell this refusal from other 400 answers. The message shows that
    // the DOCTYPE was the reason.
    EXPECT_NE(error.Message().find("a document type declaration"), std::string::npos) << error.Message();
  }
  // Expanding the entities would take seconds and a gigabyte; refusing the DOCTYPE takes microseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// ---- Writing ----

TEST(DavXml, XmlEscape) {
  // Content and attribute differ only for tab and line feed, which a reader turns into blanks
  // inside an attribute. A carriage return is escaped in both, since a reader would make it a line
  // feed. Malformed UTF-8 is replaced byte by byte, so the overlong E0 80 AF gives three U+FFFD. A
  // well-formed but forbidden character such as EF BF BE gives just one.
  const struct {
    std::string Text;
    std::string Content;
    std::string Attribute;
  } cases[]{
      {"plain /a b/%20", "plain /a b/%20", "plain /a b/%20"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr&#13;", "tab&#9;lf&#10;cr&#13;"},
      // Not allowed in XML 1.0 at all, so replaced by U+FFFD.
      {"\x01x\x1F\0"s, "\uFFFDx\uFFFD\uFFFD", "\uFFFDx\uFFFD\uFFFD"},
      {"\x7F \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\x7F \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\x7F \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      {"cut \xC3", "cut \uFFFD", "cut \uFFFD"},
      {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD",
       "overlong \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD"},
      {"surrogate \xED\xA0\x80", "surrogate \uFFFD\uFFFD\uFFFD", "surrogate \uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF \uFFFD\uFFFD\uFFFD\uFFFD",
       "past U+10FFFF \uFFFD\uFFFD\uFFFD\uFFFD"},
      {"non-characters \xEF\xBF\xBE\xEF\xBF\xBF", "non-characters \uFFFD\uFFFD",
       "non-characters \uFFFD\uFFFD"},
      {"latin-1 caf\xE9!", "latin-1 caf\uFFFD!", "latin-1 caf\uFFFD!"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Text);
    EXPECT_EQ(XmlEscape(test.Text), test.Content);
    // Starts with some text to show that AppendXmlEscaped adds to the string and does not
    // overwrite it.
    std::string attribute = "kept ";
    AppendXmlEscaped(attribute, test.Text, true);
    EXPECT_EQ(attribute, "kept " + test.Attribute);
  }
  // Whatever the bytes, the result reads back as text and as an attribute.
  for (int byte = 0; byte < 256; ++byte) {
    // Places every byte value between a character that needs escaping and a three-byte sequence
    // cut after two bytes. A lead byte therefore meets neighbours that cannot complete it, and the
    // text ends in the middle of a character.
    const std::string text = "<" + std::string(1, static_cast<char>(byte)) + "\xE2\x82";
    std::string value;
    AppendXmlEscaped(value, text, true);
    // Uses the same bytes in both places, each with its own escaping, since a reader applies
    // different rules to attributes and content.
    const std::string document = "<r a=\"" + value + "\">" + XmlEscape(text) + "</r>";
    EXPECT_NO_THROW(Canonical(document)) << byte;
  }
}

/// A stream that counts how often it is written to.
class TCountingStream : public TMemoryStream {
 public:
  // Counts the call and passes it on, so size and content stay those of the memory stream.
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    ++Writes;
    return TMemoryStream::Write(buffer, count);
  }
  int Writes = 0;
};

TEST(DavXml, MultistatusReadsBackWithItsNamespaces) {
  // The property is taken from a parsed PROPPATCH instead of being written by hand, so the writer
  // gets the same kind of text that the parser produces, with its inherited Z declaration.
  const std::vector<TPropPatchOp> dead = ParsePropPatch(
      "<propertyupdate xmlns=\"DAV:\" xmlns:Z=\"urn:z\"><set><prop>"
      "<Z:tags xml:lang=\"fr\"><Z:tag>\xC3\xA9t\xC3\xA9</Z:tag><x:note xmlns:x=\"urn:x\" a=\"1&lt;2\"/>x "
      "&amp; y"
      "</Z:tags></prop></set></propertyupdate>");
  ASSERT_EQ(dead.size(), 1u);

  TCountingStream stream;
  TMultistatusWriter writer(stream);
  writer.BeginResponse("/dav/a&b/<c>/%C3%A9");
  // With the last field false, the text is the content of an element the writer builds from the
  // name, and it must already be XML. That is why the colour goes through XmlEscape, while
  // "<D:collection/>" counts on the document binding D. With true, the text is the whole element
  // and is written without another tag around it.
  writer.PropStat(200, {{{"DAV:", "getcontentlength"}, "12", false},
                        {{"DAV:", "resourcetype"}, "<D:collection/>", false},
                        {{"urn:x", "color"}, XmlEscape("red & <blue>"), false},
                        {{"", "bare"}, "", false},
                        {dead[0].Name, dead[0].ValueXml, true}});
  // A second group in the same response carries another status. Its properties have names only, so
  // they come out as empty elements.
  writer.PropStat(404, {{{"urn:y", "missing"}, "", false}, {{"DAV:", "getetag"}, "", false}});
  writer.EndResponse();
  writer.BeginResponse("/dav/locked");
  // This response has a status of its own in place of propstat groups, followed by the error
  // element that names the condition.
  writer.Status(423);
  writer.Error("lock-token-submitted");
  writer.EndResponse();
  EXPECT_EQ(stream.Writes, 0) << "a small document waits in the writer's buffer";
  // Writes the closing tag and what is still buffered. Before this call the stream does not hold a
  // complete document.
  writer.Finish();

  // Reads as the expected events, not as XML. The line feeds are part of the document, because the
  // handler keeps all text between elements. The href went in unescaped and returns unchanged,
  // which shows that the writer escapes it exactly once and leaves %C3%A9 alone.
  const std::string expected =
      "<{DAV:}multistatus>\n"
      "<{DAV:}response><{DAV:}href>/dav/a&b/<c>/%C3%A9</>"
      "<{DAV:}propstat><{DAV:}prop>"
      "<{DAV:}getcontentlength>12</><{DAV:}resourcetype><{DAV:}collection></></>"
      "<{urn:x}color>red & <blue></><{}bare></>" +
      Canonical(dead[0].ValueXml) +
      "</><{DAV:}status>HTTP/1.1 200 OK</></>"
      "<{DAV:}propstat><{DAV:}prop><{urn:y}missing></><{DAV:}getetag></></>"
      "<{DAV:}status>HTTP/1.1 404 Not Found</></>"
      "</>\n"
      "<{DAV:}response><{DAV:}href>/dav/locked</><{DAV:}status>HTTP/1.1 423 Locked</>"
      "<{DAV:}error><{DAV:}lock-token-submitted></></></>\n"
      "</>";
  const std::string& xml = stream.DataString();
  EXPECT_TRUE(xml.starts_with(kPrologue)) << xml;
  EXPECT_EQ(Canonical(xml), expected) << xml;
  EXPECT_EQ(
      Canonical(dead[0].ValueXml),
      "<{urn:z}tags xml:lang=\"fr\"><{urn:z}tag>\xC3\xA9t\xC3\xA9</><{urn:x}note {}a=\"1<2\"></>x & y</>");

  // The dead property goes back as it came: cut out of the answer and read as a PROPPATCH value, it
  // is the same element.
  const std::size_t begin = xml.find("<Z:tags");
  // The 9 is the length of "</Z:tags>", so the cut includes the end tag.
  const std::size_t end = xml.find("</Z:tags>") + 9;
  ASSERT_NE(begin, std::string::npos);
  // Only D is bound around the cut-out piece, so this works only if the piece itself declares Z.
  const std::vector<TPropPatchOp> again = ParsePropPatch(PropertyUpdate(xml.substr(begin, end - begin)));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Name, dead[0].Name);
  EXPECT_EQ(again[0].ValueXml, dead[0].ValueXml);
}

// Checks that memory stays bounded for a long listing: most of the document must reach the stream
// before Finish() is called.
TEST(DavXml, MultistatusGoesOutWhileItIsWritten) {
  TCountingStream stream;
  TMultistatusWriter writer(stream);
  // The 200-character name makes the size easy to judge: 2000 responses hold at least 400,000
  // bytes of names, more than six times the 64 KiB used as the limit below.
  const std::vector<TMultistatusWriter::TProp> props{{{"DAV:", "displayname"}, std::string(200, 'n'), false}};
  int responses = 0;
  for (; responses < 2000; ++responses) {
    writer.BeginResponse("/dav/file-" + std::to_string(responses));
    writer.PropStat(200, props);
    writer.EndResponse();
  }
  // Taken before Finish(), so it measures what went out while responses were still being added.
  // The difference afterwards is what the writer had been holding.
  const std::int64_t before = stream.Size();
  EXPECT_GT(before, 0);
  writer.Finish();
  // Finish() must add something in any case, because the root element cannot be closed while more
  // responses may follow.
  EXPECT_GT(stream.Size() - before, 0);
  EXPECT_LT(stream.Size() - before, 64 * 1024 + 400) << "the writer holds at most one buffer";
  // Several separate writes show that the buffer was emptied again and again, not once near the
  // end.
  EXPECT_GT(stream.Writes, 4);
  const std::string canonical = Canonical(stream.DataString());
  std::size_t found = 0;
  // Counts start tags in the canonical text, so the prefix chosen by the writer does not matter.
  // Moving on by one character is enough to avoid finding the same tag twice.
  for (std::size_t at = canonical.find("<{DAV:}response>"); at != std::string::npos;
       at = canonical.find("<{DAV:}response>", at + 1)) {
    ++found;
  }
  // An equal count means that no response was lost or repeated where one buffer ended and the next
  // began. Canonical() above has already shown that the pieces join into a well-formed document.
  EXPECT_EQ(found, static_cast<std::size_t>(responses));
}

TEST(DavXml, LockAndErrorDocuments) {
  // The owner mixes text, an escaped character and an element, so it checks that the parsed
  // content can be put into an answer without a second round of escaping.
  const std::optional<TLockInfo> info = ParseLockInfo(
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner>me &amp; <D:href>mailto:me@example.org</D:href></D:owner></D:lockinfo>");
  ASSERT_TRUE(info.has_value());
  const std::string token = "opaquelocktoken:0c4b1fbd-41a0-4d9e-8d8b-8b1c2f3e4a5b";
  // The two flags of ActiveLockXml are exclusive and infinite. An empty owner leaves the owner
  // element out. A time-out of -1 is written as Infinite, while 0 is a real value and gives
  // Second-0. Elements for several locks are simply joined and share one lockdiscovery. Hrefs are
  // passed unescaped, as "/dav/<b>&" shows.
  const struct {
    const char* Name;
    std::string Xml;
    std::string Canonical;
  } cases[]{
      {"shared, infinite, with an owner",
       LockDiscoveryBody(ActiveLockXml(false, true, info->OwnerXml, 3600, token, "/dav/a&b/")),
       "<{DAV:}prop><{DAV:}lockdiscovery><{DAV:}activelock><{DAV:}locktype><{DAV:}write></></>"
       "<{DAV:}lockscope><{DAV:}shared></></><{DAV:}depth>infinity</>"
       "<{DAV:}owner>me & <{DAV:}href>mailto:me@example.org</></><{DAV:}timeout>Second-3600</>"
       "<{DAV:}locktoken><{DAV:}href>" +
           token + "</></><{DAV:}lockroot><{DAV:}href>/dav/a&b/</></></></></>"},
      {"exclusive, depth 0, no owner, no time-out, two locks",
       LockDiscoveryBody(ActiveLockXml(true, false, "", -1, "t1", "/x") +
                         ActiveLockXml(true, false, "", 0, "t2", "/y")),
       "<{DAV:}prop><{DAV:}lockdiscovery>"
       "<{DAV:}activelock><{DAV:}locktype><{DAV:}write></></><{DAV:}lockscope><{DAV:}exclusive></></>"
       "<{DAV:}depth>0</><{DAV:}timeout>Infinite</><{DAV:}locktoken><{DAV:}href>t1</></>"
       "<{DAV:}lockroot><{DAV:}href>/x</></></>"
       "<{DAV:}activelock><{DAV:}locktype><{DAV:}write></></><{DAV:}lockscope><{DAV:}exclusive></></>"
       "<{DAV:}depth>0</><{DAV:}timeout>Second-0</><{DAV:}locktoken><{DAV:}href>t2</></>"
       "<{DAV:}lockroot><{DAV:}href>/y</></></></></>"},
      {"error without hrefs", DavErrorBody("propfind-finite-depth"),
       "<{DAV:}error><{DAV:}propfind-finite-depth></></>"},
      {"error with hrefs", DavErrorBody("lock-token-submitted", {"/dav/a", "/dav/<b>&"}),
       "<{DAV:}error><{DAV:}lock-token-submitted><{DAV:}href>/dav/a</><{DAV:}href>/dav/<b>&</></></>"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    // Checked on the raw text, because the canonical form contains no XML declaration.
    EXPECT_TRUE(test.Xml.starts_with(kPrologue)) << test.Xml;
    EXPECT_EQ(Canonical(test.Xml), test.Canonical) << test.Xml;
  }
  EXPECT_EQ(DavStatusLine(207), "HTTP/1.1 207 Multi-Status");
  // A code without a known phrase still gives a complete status line.
  EXPECT_EQ(DavStatusLine(599), "HTTP/1.1 599 Unknown");
}

}  // namespace
}  // namespace httpserver
