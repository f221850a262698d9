// Request targets: %xx decoding and the split into scheme, host, path, document and parameters.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

/// Turns %xx escapes into bytes; a "%" with unreadable digits is dropped with them. Plus signs stay.
std::string DecodeUrlEscapes(std::string_view text);

/// The unreserved characters besides letters and digits: kept, a name becomes one safe path segment.
inline constexpr std::string_view kUnreservedMarks = "-._~";

/// `text` with ASCII letters, digits and the bytes of `kept` as they are and every other byte as %XX
/// (upper-case hex).
std::string PercentEncode(std::string_view text, std::string_view kept);

/// `path` percent-encoded for the path of a URL: the slashes and the path characters (letters,
/// digits, "-._~", "!$&'()*+,;=", ":" and "@") stay, every other byte becomes %XX (upper-case hex),
/// so that "%", "?", "#", a backslash, a blank and non-ASCII bytes reach the client as data.
std::string EncodeUrlPath(std::string_view path);
/// The same appended to `out`, for many names in a row.
void AppendEncodedUrlPath(std::string& out, std::string_view path);

/// The text with every backslash turned into a slash.
std::string NormalizeSlashes(std::string_view text);

/// One request target split into its parts at construction. Belongs to one request.
class TIdURI {
 public:
  /// The last path segment, up to the parameters.
  std::string DocumentName;
  /// The text before "://"; empty when there is none.
  std::string SchemeText;
  /// The whole target with backslashes turned into slashes.
  std::string UriText;
  /// The text after the host's colon.
  std::string PortText;
  /// The path up to and including the last slash before the document name.
  std::string FolderPath;
  /// The host; an IPv6 literal without its brackets.
  std::string HostText;
  /// The text after "#".
  std::string Fragment;
  /// The user name of the user-info part.
  std::string UserInfoName;
  /// The password of the user-info part; empty when the user name is empty.
  std::string UserInfoPassword;
  /// The text from the first "?" (or, failing that, the first "=") on, without the fragment.
  std::string ParamText;
  /// The host was written in square brackets.
  bool IsIPv6Host = false;

  TIdURI() = default;
  /// Splits `target` at once.
  explicit TIdURI(std::string_view target);

 private:
  void Split(std::string_view target);
  void SplitPath(const std::string& path);
};

}  // namespace httpserver
