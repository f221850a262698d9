// Who may do what where: the rights per folder of the shared folder, asked by every handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

namespace httpserver {

/// A line of the access rules that cannot be read; the start fails with it, as with a bad port.
HTTPSERVER_DECLARE_EXCEPTION(EAccessRulesError, Exception);

/// Rights as bits: read and list, add new files and folders, delete (which replacing and renaming
/// also need).
using TRights = unsigned;
inline constexpr TRights kRightNone = 0;
inline constexpr TRights kRightRead = 1;
inline constexpr TRights kRightAdd = 2;
inline constexpr TRights kRightDelete = 4;

/// "r", "rw", "rwd", "-": the letters of the rights.
std::string RightsText(TRights rights);

/// The rights per folder: `folder = who:rights, who:rights`, where who is a user name, "+" (any
/// user whose credentials were accepted) or "*" (anyone). The deepest listed folder that contains a
/// path decides for it; within that folder the user's own entry counts, else "+" (for a user), else
/// "*"; none of them: no right. A path that no listed folder contains may be read by anyone, as
/// when no rules are set. Immutable once made: any thread may ask.
class TAccessRules {
 public:
  /// No rules listed: anyone may read; with `uploads`, anyone may also add new files and folders.
  static TAccessRules Default(bool uploads);
  /// The rules of the lines (folder, entries) of the configuration's section, in order; a folder
  /// listed twice takes the entries of both lines, the later winning for the same who. Raises
  /// EAccessRulesError for a folder that is not an absolute path without "..", or an entry that is
  /// not who:letters.
  static TAccessRules Parse(const std::vector<std::pair<std::string, std::string>>& lines);

  /// The rights at `path` ("/" or "/a/b", below the web root) of `user`: the name whose credentials
  /// were accepted, or none.
  TRights RightsOf(const std::optional<std::string>& user, std::string_view path) const;
  /// Whether some credentials would give `wanted` at `path`: a user, or "+", has all of it there.
  bool CredentialsCouldGrant(std::string_view path, TRights wanted) const;
  /// `wanted` at `path` and at every listed folder below it: what removing a folder with all it
  /// holds needs.
  bool GrantsThroughout(const std::optional<std::string>& user, std::string_view path, TRights wanted) const;
  /// Whether rules were listed (false for Default).
  bool Listed() const { return listed_; }

 private:
  struct TEntry {
    std::string Who;
    TRights Rights = kRightNone;
  };
  struct TFolderRule {
    std::string Folder;  // "/" or "/a/b"
    std::vector<TEntry> Entries;
  };

  /// The rule of the deepest listed folder containing `path`, or none.
  const TFolderRule* DecidingRule(std::string_view path) const;
  static TRights RightsIn(const TFolderRule& rule, const std::optional<std::string>& user);

  std::vector<TFolderRule> rules_;
  TRights unlisted_ = kRightRead;  // the rights where no listed folder decides
  bool listed_ = false;
};

}  // namespace httpserver
