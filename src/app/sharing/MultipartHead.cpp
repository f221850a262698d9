/*
 * Parses the header texts of multipart/form-data and refuses malformed ones. SplitParameters
 * serves both entry points: MultipartBoundary applies it to the request's Content-Type and answers
 * nullopt when no single valid boundary comes out, while ParseMultipartPartHead first joins a
 * part's header lines, then splits its Content-Disposition, raising EMultipartError when it
 * refuses. The reader's ConsumeHeaders passes in each block, and whether the returned head has a
 * FileName decides between file and field.
 */
#include "app/sharing/MultipartHead.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

namespace httpserver {
namespace {

// Refusals here are 400; the reader itself raises 413 for its size limits.
[[noreturn]] void RefuseHead(const char* message) {
  throw EMultipartError(400, message);
}

bool IsSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A header value of the form `value *(";" name "=" (token / quoted-string))`.
struct TParameterizedValue {
  // Value and the parameter names are views into the text that was split, which must outlive them.
  std::string_view Value;
  std::vector<std::pair<std::string_view, std::string>> Parameters;  // quoted values unescaped
};

/// Splits a header value into its leading value and parameters. Empty parameters (";;", a trailing
/// ";") are skipped; an unquoted value runs to the next ";". nullopt for a parameter without "=" or
/// name, a quoted string left open, or anything but ";" after a quoted string.
std::optional<TParameterizedValue> SplitParameters(std::string_view text) {
  TParameterizedValue result;
  std::size_t i = text.find(';');
  // Without a ";" i is npos: substr takes the whole text and the loop does not run.
  result.Value = TrimSpaces(text.substr(0, i));
  while (i < text.size()) {  // text[i] is a ";"
    ++i;
    while (i < text.size() && IsSpaceOrTab(text[i])) ++i;
    if (i == text.size() || text[i] == ';') continue;
    const std::size_t equals = text.find('=', i);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = TrimSpaces(text.substr(i, equals - i));
    // A ";" inside the name means a parameter without "=" came first: in "; a; b=c" the "=" found
    // is b's and the name reads "a; b".
    if (name.empty() || name.find(';') != std::string_view::npos) return std::nullopt;
    i = equals + 1;
    while (i < text.size() && IsSpaceOrTab(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      bool closed = false;
      // Inside quotes a ";" is plain text and a backslash takes the next character literally, so
      // "a\"b;c" gives a"b;c.
      for (++i; i < text.size();) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == text.size()) return std::nullopt;
          c = text[i++];
        }
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
      while (i < text.size() && IsSpaceOrTab(text[i])) ++i;
      if (i < text.size() && text[i] != ';') return std::nullopt;
    } else {
      const std::size_t next = text.find(';', i);
      // With no further ";" next is npos: the value runs to the end of the text, and i = npos ends
      // the loop.
      value = TrimSpaces(text.substr(i, next - i));
      i = next;
    }
    result.Parameters.emplace_back(name, std::move(value));
  }
  return result;
}

/// An RFC 5987 value: charset "'" [language] "'" percent-encoded bytes, in UTF-8 or ISO-8859-1 (turned
/// into UTF-8); nullopt for another charset or a broken escape.
std::optional<std::string> DecodeExtendedValue(std::string_view text) {
  const std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view charset = text.substr(0, first);
  const bool latin1 = SameText(charset, "ISO-8859-1");
  if (!latin1 && !SameText(charset, "UTF-8")) return std::nullopt;
  std::string decoded;
  for (std::size_t i = second + 1; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      // An escape needs the % and two digits, so with fewer than 3 bytes left it is broken.
      if (text.size() - i < 3) return std::nullopt;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      byte = static_cast<unsigned char>(high * 16 + low);
      i += 2;
    }
    // ISO-8859-1 bytes equal their code points, so those from 0x80 up take two UTF-8 bytes: 0xE9
    // becomes 0xC3 0xA9.
    if (latin1 && byte >= 0x80) {
      decoded.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      decoded.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      decoded.push_back(static_cast<char>(byte));
    }
  }
  return decoded;
}

}  // namespace

bool IsMultipartBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
  for (const char c : boundary) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric && std::string_view("'()+_,-./:=? ").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  const std::optional<TParameterizedValue> parsed = SplitParameters(contentType);
  if (!parsed || !SameText(parsed->Value, "multipart/form-data")) return std::nullopt;
  // Points into parsed, which stays alive and unchanged until the copy is returned.
  const std::string* boundary = nullptr;
  for (const auto& [name, value] : parsed->Parameters) {
    if (!SameText(name, "boundary")) continue;
    if (boundary != nullptr) return std::nullopt;  // two boundaries: no telling which one frames the body
    boundary = &value;
  }
  if (boundary == nullptr || !IsMultipartBoundary(*boundary)) return std::nullopt;
  return *boundary;
}

TMultipartPartHead ParseMultipartPartHead(std::string_view block) {
  std::optional<std::string> disposition;
  std::optional<std::string> contentType;
  std::string ignored;
  std::string* continued = nullptr;  // the value a line starting with a blank goes on
  // Each pass cuts one line with its CR LF off the block, so the last header line must carry one
  // too.
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    if (end == std::string_view::npos) RefuseHead("A part header line does not end with CR LF");
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end + 2);
    // The search above stops at the first CR LF, so a CR or LF still in the line stands alone.
    if (FindFirstOf(line, "\r\n") != std::string_view::npos)
      RefuseHead("A part header holds a lone CR or LF");
    if (!line.empty() && IsSpaceOrTab(line.front())) {
      if (continued == nullptr) RefuseHead("A part's header block starts with a continuation line");
      // The fold becomes one blank: "form-data;" continued by a line holding "   name=x" reads
      // "form-data; name=x".
      continued->push_back(' ');
      continued->append(TrimSpaces(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    // An empty line is refused here too, as it has no colon.
    if (colon == std::string_view::npos || colon == 0) RefuseHead("A part header line has no name");
    const std::string_view name = TrimSpaces(line.substr(0, colon));
    std::optional<std::string>* known = SameText(name, "Content-Disposition") ? &disposition
                                        : SameText(name, "Content-Type")      ? &contentType
                                                                              : nullptr;
    if (known == nullptr) {
      // Continuation lines of an unknown header go to ignored; otherwise they would be added to
      // the known header before it.
      continued = &ignored;
      continue;
    }
    if (known->has_value()) RefuseHead("A part names its Content-Disposition or Content-Type twice");
    known->emplace(TrimSpaces(line.substr(colon + 1)));
    continued = &known->value();
  }

  if (!disposition) RefuseHead("A part has no Content-Disposition");
  std::optional<TParameterizedValue> parsed = SplitParameters(*disposition);
  if (!parsed || !SameText(parsed->Value, "form-data"))
    RefuseHead("A part's Content-Disposition is not form-data");
  std::optional<std::string> name;
  std::optional<std::string> fileName;
  std::optional<std::string> extendedFileName;
  for (auto& [parameter, value] : parsed->Parameters) {
    std::optional<std::string>* known = SameText(parameter, "name")        ? &name
                                        : SameText(parameter, "filename")  ? &fileName
                                        : SameText(parameter, "filename*") ? &extendedFileName
                                                                           : nullptr;
    // Unknown parameters are passed over, even when repeated.
    if (known == nullptr) continue;
    if (known->has_value()) RefuseHead("A part's Content-Disposition gives a parameter twice");
    known->emplace(std::move(value));
  }
  if (!name) RefuseHead("A part's Content-Disposition has no name");

  TMultipartPartHead head;
  head.FieldName = std::move(*name);
  // filename* wins over filename wherever it stands, and a broken one refuses the part even when a
  // plain filename is there.
  if (extendedFileName) {
    std::optional<std::string> decoded = DecodeExtendedValue(*extendedFileName);
    if (!decoded) RefuseHead("A part's filename* does not decode");
    head.FileName = std::move(decoded);
  } else {
    // Stays empty when no filename was given, which makes the reader take the part as a form
    // field; filename="" still counts as a file.
    head.FileName = std::move(fileName);
  }
  if (contentType) head.ContentType = std::move(*contentType);
  return head;
}

}  // namespace httpserver
