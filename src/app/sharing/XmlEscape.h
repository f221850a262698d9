// Text made safe for XML 1.0 output: the special characters as references, and the bytes XML 1.0
// cannot carry replaced, so that a document holding any file name or client text stays well-formed.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

/// Appends `text` escaped for element content or a quoted attribute value:
///   & < > " '  become  &amp; &lt; &gt; &quot; &apos;
///   CR         becomes &#13; (a reader would otherwise turn it into LF);
///   bytes below 0x20 other than tab, LF and CR, each byte that is not part of well-formed UTF-8, and
///   the non-characters U+FFFE and U+FFFF cannot appear in XML 1.0 at all (not even as references):
///   each becomes U+FFFD, the replacement character.
/// With `attribute`, tab and LF also become &#9; and &#10;, which a reader of an attribute value would
/// otherwise turn into spaces.
void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute = false);

/// `text` escaped as AppendXmlEscaped does for element content.
std::string XmlEscape(std::string_view text);

}  // namespace httpserver
