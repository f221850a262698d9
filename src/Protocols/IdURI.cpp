/*
 * Turns URL text into usable parts and back. One half decodes %xx escapes or writes them, with a
 * general encoder that takes its own set of kept bytes and a path encoder that looks kept bytes up
 * in a table built at compile time. The other half splits a request target while constructing the
 * object: slashes are normalized first, then scheme, authority, path, parameters and fragment are
 * cut off in turn. Splitting decodes nothing, so the parts still hold their %xx escapes.
 */
#include "Protocols/IdURI.h"

#include <array>

#include "Protocols/IdGlobalProtocols.h"

namespace httpserver {

std::string DecodeUrlEscapes(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '%') {
      result += c;
      ++i;
      continue;
    }
    // The "%" and up to two following characters are consumed whether or not they are hex digits.
    const std::string_view digits = text.substr(i + 1, 2);
    // i + 1 never exceeds text.size(), so substr cannot throw; a "%" at the very end gives empty
    // digits and i moves on by 1.
    i += 1 + digits.size();
    const int value = TextToInt("$" + std::string(digits), -1);
    if (value >= 0 && value <= 255) result += static_cast<char>(value);
  }
  return result;
}

namespace {

constexpr std::string_view kPathKept = "/-._~!$&'()*+,;=:@";

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscape(std::string& out, char c) {
  // Without the unsigned cast a byte above 127 could be negative and index outside kHex. Byte 0xE9
  // gives 14 and 9, hence "%E9".
  const auto byte = static_cast<unsigned char>(c);
  const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
  out.append(escape, sizeof escape);
}

constexpr bool IsAlphanumeric(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
}

void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view kept) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A zero byte is escaped even when `kept` contains one.
    if (IsAlphanumeric(byte) || (byte != 0 && kept.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      AppendEscape(out, c);
    }
  }
}

/// The bytes a path keeps as they are: letters, digits and kPathKept.
constexpr std::array<bool, 256> kPathBytesKept = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 256; ++byte) table[byte] = IsAlphanumeric(static_cast<unsigned char>(byte));
  for (const char c : kPathKept) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

std::string PercentEncode(std::string_view text, std::string_view kept) {
  std::string result;
  result.reserve(text.size());
  AppendPercentEncoded(result, text, kept);
  return result;
}

// Not idempotent: "%" is not a kept byte, so "a%20b" becomes "a%2520b". Pass plain names, not
// encoded ones.
std::string EncodeUrlPath(std::string_view path) {
  std::string result;
  result.reserve(path.size());
  AppendEncodedUrlPath(result, path);
  return result;
}

void AppendEncodedUrlPath(std::string& out, std::string_view path) {
  // Runs of kept bytes in one piece: the names of a big folder's members go through here.
  std::size_t i = 0;
  // Each round copies a run, possibly empty, and then escapes the one byte that ended it: "a b"
  // goes out as "a", "%20", "b".
  while (i < path.size()) {
    const std::size_t run = i;
    while (i < path.size() && kPathBytesKept[static_cast<unsigned char>(path[i])]) ++i;
    out.append(path.data() + run, i - run);
    if (i < path.size()) AppendEscape(out, path[i++]);
  }
}

std::string NormalizeSlashes(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

TIdURI::TIdURI(std::string_view target) {
  Split(target);
}

// For "/a/b.htm?x=/c" the query starts at 8 and the last slash before it is at 2, which gives
// folder "/a/", document "b.htm" and parameters "?x=/c".
void TIdURI::SplitPath(const std::string& path) {
  std::size_t query = path.find('?');
  if (query == std::string::npos) query = path.find('=');
  const std::size_t end = query == std::string::npos ? path.size() : query;
  // The search starts before the query so that a slash in the parameters is not taken for a
  // folder. With end at 0, end - 1 would wrap round and search the whole text, hence the separate
  // case.
  const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  const std::size_t docStart = slash == std::string::npos ? 0 : slash + 1;
  FolderPath = path.substr(0, docStart);
  DocumentName = path.substr(docStart, end - docStart);
  ParamText = query == std::string::npos ? std::string() : path.substr(query);
}

void TIdURI::Split(std::string_view target) {
  *this = TIdURI();
  UriText = NormalizeSlashes(target);
  // UriText stays whole; the steps below consume this copy from the front.
  std::string rest = UriText;

  const std::size_t schemeEnd = rest.find("://");
  if (schemeEnd == std::string::npos) {
    SplitPath(rest);
    std::string fragment = ParamText;
    ParamText = CutToken(fragment, "#");
    Fragment = fragment;
    return;
  }

  SchemeText = rest.substr(0, schemeEnd);
  rest.erase(0, schemeEnd + 3);
  std::string authority = CutToken(rest, "/");

  if (authority.find('@') != std::string::npos) {
    std::string userInfo = CutToken(authority, "@");
    UserInfoName = CutToken(userInfo, ":");
    UserInfoPassword = UserInfoName.empty() ? std::string() : userInfo;
  }

  // For "[::1]:8080" the brackets are at 0 and 4, so the host is the 3 characters "::1". The
  // port's colon is searched from the closing bracket on, which skips the colons inside the
  // address.
  const std::size_t open = authority.find('[');
  const std::size_t close = authority.find(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    HostText = authority.substr(open + 1, close - open - 1);
    const std::size_t colon = authority.find(':', close);
    PortText = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
    IsIPv6Host = true;
  } else {
    HostText = CutToken(authority, ":");
    PortText = authority;
  }

  SplitPath(rest);
  // The slash that ended the authority was cut away with it, so it is put back: "a/" becomes
  // "/a/", and an empty path becomes "/".
  FolderPath.insert(0, "/");
  std::string fragment = DocumentName;
  DocumentName = CutToken(fragment, "#");
  Fragment = fragment;
  // With parameters present the "#" normally follows them, as in "a?x=1#top", where the document
  // name holds no fragment and ParamText is cut into "?x=1" and "top".
  if (Fragment.empty()) {
    fragment = ParamText;
    ParamText = CutToken(fragment, "#");
    Fragment = fragment;
  }
}

}  // namespace httpserver
