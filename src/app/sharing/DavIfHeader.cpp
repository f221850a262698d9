/*
 * Parses a WebDAV If header with a cursor that moves over the text, then evaluates the resulting
 * data apart from its syntax. Groups hold lists and lists hold conditions: one list whose
 * conditions all hold makes the header true. EvaluateIfHeader learns about resources only through
 * its two callbacks, and IfTagPath can serve as the one that maps tags to paths.
 * SubmittedLockTokens reads the same parsed data but does not ask whether any list held.
 */
#include "app/sharing/DavIfHeader.h"

#include <algorithm>
#include <map>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

constexpr std::string_view kNoLock = "DAV:no-lock";

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsControlOrSpace(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
}

// scheme ":" with the scheme's letters, digits, "+", "-" and ".", starting with a letter.
bool HasUriScheme(std::string_view uri) {
  if (uri.empty() || !IsAsciiLetter(uri[0])) return false;
  for (std::size_t i = 1; i < uri.size(); ++i) {
    const char c = uri[i];
    // A colon in first place never gets here, as the first character must be a letter, so ":x" has
    // no scheme.
    if (c == ':') return true;
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The text between < > of a Coded-URL or a resource tag: no blanks, controls or angle brackets.
bool IsUriText(std::string_view text) {
  if (text.empty()) return false;
  // A ">" need not be looked for, because Enclosed ends the text at the first one.
  return std::none_of(text.begin(), text.end(), [](char c) { return IsControlOrSpace(c) || c == '<'; });
}

// Recursive descent over a view, so the text must outlive the parser; the results are copied into
// strings. The cursor pos_ never passes the end of the text, and Peek may be called only when
// AtEnd is false. After a failure the cursor stays where it was, so a parser serves for one Parse
// call.
class TIfParser {
 public:
  explicit TIfParser(std::string_view text) : text_(text) {}

  std::optional<TIfHeader> Parse() {
    TIfHeader header;
    SkipBlanks();
    if (AtEnd()) return std::nullopt;
    // The first character settles the form for the whole header. Untagged lists share the one
    // group made here, and a tag after them fails because ParseList demands "(".
    header.Tagged = Peek() == '<';
    if (!header.Tagged) header.Groups.emplace_back();
    while (!AtEnd()) {
      if (header.Tagged) {
        if (Peek() != '<') return std::nullopt;  // an untagged list after a tagged one
        TIfGroup& group = header.Groups.emplace_back();
        const std::optional<std::string_view> tag = Enclosed('<', '>');
        // IsUriText stands first because it refuses an empty tag, which makes front() valid.
        if (!tag || !IsUriText(*tag) || (tag->front() != '/' && !HasUriScheme(*tag))) return std::nullopt;
        group.ResourceTag = std::string(*tag);
        SkipBlanks();
        if (AtEnd() || Peek() != '(') return std::nullopt;  // a tag needs at least one list
        // All lists up to the next tag belong to this tag: "</a> (<urn:x>) (<urn:y>) </b>
        // (<urn:z>)" gives two groups, with two lists and one.
        while (!AtEnd() && Peek() == '(') {
          if (!ParseList(group)) return std::nullopt;
          SkipBlanks();
        }
      } else {
        if (!ParseList(header.Groups.front())) return std::nullopt;
        SkipBlanks();
      }
    }
    return header;
  }

 private:
  bool ParseList(TIfGroup& group) {
    if (!Take('(')) return false;
    TIfList& list = group.Lists.emplace_back();
    SkipBlanks();
    while (!AtEnd() && Peek() != ')') {
      std::optional<TIfCondition> condition = ParseCondition();
      if (!condition) return false;
      list.Conditions.push_back(std::move(*condition));
      SkipBlanks();
    }
    // The loop also ends when the text runs out, and then Take fails, which reports an unclosed
    // list. An empty "()" must be refused here, since all_of over no conditions would hold.
    return Take(')') && !list.Conditions.empty();
  }

  std::optional<TIfCondition> ParseCondition() {
    TIfCondition condition;
    // No blank is required after the word, so "Not<urn:x>" is read too. The subtraction cannot
    // wrap, because pos_ is at most the size.
    if (text_.size() - pos_ >= 3 && SameText(text_.substr(pos_, 3), "Not")) {
      condition.Not = true;
      pos_ += 3;
      SkipBlanks();
      // The Peek below needs a character, and a header may end right after "Not".
      if (AtEnd()) return std::nullopt;
    }
    if (Peek() == '<') {
      const std::optional<std::string_view> token = Enclosed('<', '>');
      if (!token || !IsUriText(*token) || !HasUriScheme(*token)) return std::nullopt;
      condition.Value = std::string(*token);
    } else if (Take('[')) {
      SkipBlanks();
      const std::optional<std::string_view> etag = EntityTag();
      SkipBlanks();
      if (!etag || !Take(']')) return std::nullopt;
      condition.IsETag = true;
      condition.Value = std::string(*etag);
    } else {
      return std::nullopt;
    }
    return condition;
  }

  // [ "W/" ] DQUOTE text DQUOTE at the cursor, leaving the cursor after it. The text may hold blanks
  // (the If header's entity tags are quoted strings, as in the RFC's own examples) but no control.
  std::optional<std::string_view> EntityTag() {
    const std::size_t start = pos_;
    if (text_.substr(pos_).starts_with("W/")) pos_ += 2;
    if (!Take('"')) return std::nullopt;
    while (!AtEnd() && Peek() != '"') {
      // A raw line break or other control makes the tag malformed, while space and tab pass.
      // Backslashes have no special meaning, so the next quote always ends the tag.
      if (IsControlOrSpace(Peek()) && Peek() != ' ' && Peek() != '\t') return std::nullopt;
      ++pos_;
    }
    if (!Take('"')) return std::nullopt;
    // The view runs from `start`, so quotes and any W/ stay in the value, as StrongETagMatch needs
    // them to tell weak from strong.
    return text_.substr(start, pos_ - start);
  }

  // The text between `open` (at the cursor) and the next `close`, leaving the cursor after it.
  std::optional<std::string_view> Enclosed(char open, char close) {
    if (!Take(open)) return std::nullopt;
    const std::size_t end = text_.find(close, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view inner = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return inner;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  bool Take(char c) {
    if (AtEnd() || Peek() != c) return false;
    ++pos_;
    return true;
  }
  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool StrongETagMatch(std::string_view wanted, std::string_view current) {
  // An empty current tag means that nothing is there to match. Both sides are checked for W/,
  // since two equal weak tags must not match either.
  return !current.empty() && !wanted.starts_with("W/") && !current.starts_with("W/") && wanted == current;
}

// "DAV:no-lock" takes neither branch, so it stays unmatched even if the state listed such a token.
bool ConditionHolds(const TIfCondition& condition, const TIfResourceState& state) {
  bool matches = false;
  if (condition.IsETag) {
    matches = StrongETagMatch(condition.Value, state.ETag);
  } else if (condition.Value != kNoLock) {
    matches = std::find(state.LockTokens.begin(), state.LockTokens.end(), condition.Value) !=
              state.LockTokens.end();
  }
  // Comparing the two flags applies the negation. "Not <DAV:no-lock>" therefore always holds,
  // which lets a client submit a token in one list and still have the header succeed through
  // another.
  return matches != condition.Not;
}

int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  const char lower = LowCaseChar(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%41" has size 3 and passes with i = 0, while
      // "%4" has size 2 and fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      // The loop's own ++i steps over the last character, so only two are added here.
      i += 2;
    }
    // Checked after decoding, so "%00" is refused like a raw NUL, which would end the name early
    // in C calls.
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  return decoded;
}

// "/" or "/a/b" from a decoded path: empty and "." segments dropped, ".." taking one back.
std::optional<std::string> NormalisedPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      // "/a/../b" gives "/b", but in "/a/../.." the second ".." finds nothing left to take back
      // and the path is refused instead of stopping at the root.
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  if (segments.empty()) return std::string("/");
  std::string normalised;
  for (const std::string_view segment : segments) {
    normalised += '/';
    normalised += segment;
  }
  return normalised;
}

// host[:port] in lower case without the scheme's default port.
std::string ComparableAuthority(std::string_view authority, std::string_view defaultPort) {
  std::string comparable = LowerCase(authority);
  // The port text includes its colon, so ":80" is cut from "host:80" but "host:8080" stays whole.
  if (comparable.ends_with(defaultPort)) comparable.resize(comparable.size() - defaultPort.size());
  return comparable;
}

}  // namespace

std::optional<TIfHeader> ParseIfHeader(std::string_view value) {
  return TIfParser(value).Parse();
}

bool EvaluateIfHeader(const TIfHeader& header, std::string_view requestPath,
                      const std::function<TIfResourceState(std::string_view path)>& stateOf,
                      const std::function<std::optional<std::string>(std::string_view tag)>& pathOfTag) {
  std::map<std::string, TIfResourceState, std::less<>> states;
  // Stands in for a tag without a path: no entity tag or token matches it, so plain conditions
  // fail and those under Not hold.
  const TIfResourceState unmapped;
  for (const TIfGroup& group : header.Groups) {
    std::optional<std::string> path =
        header.Tagged ? pathOfTag(group.ResourceTag) : std::optional<std::string>(requestPath);
    const TIfResourceState* state = &unmapped;
    if (path) {
      auto found = states.find(*path);
      // Two tags that lead to the same path share one answer, so both are judged on the same
      // state. Map entries keep their address when others are added, so the pointer taken below
      // stays valid.
      if (found == states.end()) found = states.emplace(*path, stateOf(*path)).first;
      state = &found->second;
    }
    for (const TIfList& list : group.Lists) {
      // The first list that holds ends the evaluation, and stateOf is not asked about later
      // groups.
      if (std::all_of(list.Conditions.begin(), list.Conditions.end(),
                      [&](const TIfCondition& condition) { return ConditionHolds(condition, *state); })) {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> SubmittedLockTokens(const TIfHeader& header) {
  std::vector<std::string> tokens;
  for (const TIfGroup& group : header.Groups) {
    for (const TIfList& list : group.Lists) {
      for (const TIfCondition& condition : list.Conditions) {
        if (condition.Not || condition.IsETag || condition.Value == kNoLock) continue;
        // A linear search keeps the order of appearance, which a set would lose.
        if (std::find(tokens.begin(), tokens.end(), condition.Value) == tokens.end()) {
          tokens.push_back(condition.Value);
        }
      }
    }
  }
  return tokens;
}

std::optional<std::string> IfTagPath(std::string_view tag, std::string_view ownAuthority) {
  std::string_view path = tag;
  if (!tag.starts_with('/')) {
    const std::size_t schemeEnd = tag.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = tag.substr(0, schemeEnd);
    std::string_view defaultPort;
    if (SameText(scheme, "http")) {
      defaultPort = ":80";
    } else if (SameText(scheme, "https")) {
      defaultPort = ":443";
    } else {
      return std::nullopt;
    }
    const std::string_view rest = tag.substr(schemeEnd + 3);
    const std::size_t authorityEnd = std::min(FindFirstOf(rest, "/?#"), rest.size());
    // Both sides drop the default port of the tag's scheme: for an http tag "host" equals
    // "host:80", while an own authority of "host:443" does not match.
    if (ComparableAuthority(rest.substr(0, authorityEnd), defaultPort) !=
        ComparableAuthority(ownAuthority, defaultPort)) {
      return std::nullopt;
    }
    path = rest.substr(authorityEnd);
  }
  // Query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
  // name.
  path = path.substr(0, std::min(FindFirstOf(path, "?#"), path.size()));
  const std::optional<std::string> decoded = PercentDecode(path);
  if (!decoded) return std::nullopt;
  // Dot segments are resolved after decoding, so "/a/%2e%2e/b" becomes "/b" just like its plain
  // spelling, and a decoded "%2F" separates segments.
  return NormalisedPath(*decoded);
}

}  // namespace httpserver
