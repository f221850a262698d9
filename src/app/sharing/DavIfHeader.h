// The WebDAV If header: its lists of state tokens and entity tags, read into data and evaluated
// against the state of the resources it names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

/// One condition of a list: a state token (the URI between < >) or an entity tag (with its quotes
/// and any W/ prefix, as it stood between [ ]), possibly negated by Not.
struct TIfCondition {
  bool Not = false;
  bool IsETag = false;
  std::string Value;
  bool operator==(const TIfCondition&) const = default;
};

/// Conditions that must all hold.
struct TIfList {
  std::vector<TIfCondition> Conditions;
  bool operator==(const TIfList&) const = default;
};

/// The lists that apply to one resource: the one a tag names (the URI between < > as sent), or the
/// request's own resource when the tag is empty.
struct TIfGroup {
  std::string ResourceTag;
  std::vector<TIfList> Lists;
  bool operator==(const TIfGroup&) const = default;
};

/// A whole header: one group with an empty tag when untagged, else one group per tag in order.
struct TIfHeader {
  bool Tagged = false;
  std::vector<TIfGroup> Groups;
  bool operator==(const TIfHeader&) const = default;
};

/// The header's value (without "If:"), or nullopt when it is malformed: empty, a list without
/// conditions, an unclosed < [ ( or quote, a state token that is not an absolute URI, tagged and
/// untagged lists mixed, or anything else between the parts. Blanks may stand between any two parts.
std::optional<TIfHeader> ParseIfHeader(std::string_view value);

/// What the evaluation needs of one resource: its current strong entity tag with its quotes, as the
/// ETag header sends it ("" when nothing is mapped there), and the tokens of the locks covering it.
struct TIfResourceState {
  std::string ETag;
  std::vector<std::string> LockTokens;
};

/// Whether the header holds for a request on `requestPath`: at least one of its lists does. Untagged
/// lists apply to the request's resource, tagged ones to the path `pathOfTag` gives for their tag; a
/// tag without a path (another server's resource) is taken as a resource with no entity tag and no
/// locks. A state token matches a lock covering the resource ("DAV:no-lock" never matches); entity
/// tags compare strongly, so a weak one never matches. `stateOf` is asked at most once per path.
bool EvaluateIfHeader(const TIfHeader& header, std::string_view requestPath,
                      const std::function<TIfResourceState(std::string_view path)>& stateOf,
                      const std::function<std::optional<std::string>(std::string_view tag)>& pathOfTag);

/// The lock tokens the client submits: every state token of the header not under Not, once each in
/// order of appearance ("DAV:no-lock" is no lock's token and is left out).
std::vector<std::string> SubmittedLockTokens(const TIfHeader& header);

/// The default `pathOfTag`: the decoded path ("/" or "/a/b", no trailing slash, dot segments
/// resolved) of a resource tag that is an absolute path or an http(s) URI whose authority is
/// `ownAuthority` (host[:port] as the request's Host names this server; letter case and a default
/// port aside). nullopt for another server, a bad percent escape, a NUL byte, or ".." above the root.
std::optional<std::string> IfTagPath(std::string_view tag, std::string_view ownAuthority);

}  // namespace httpserver
