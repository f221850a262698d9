/*
 * Turns configuration lines into folder rules and answers from them which rights someone has at a
 * path. Parse brings folders to one spelling and merges repeated ones, so the queries can compare
 * plain text and must be given paths in that same form. RightsOf and GrantsThroughout work in two
 * steps: DecidingRule picks one folder, then RightsIn picks one entry in it. Nothing is added up
 * along the way, neither from parent folders nor from a second entry. The rule list changes only
 * while Default or Parse builds it, and the queries are const.
 */
#include "app/sharing/AccessRules.h"

#include <algorithm>

namespace httpserver {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Text made only of blanks comes back empty, which the callers then refuse as a missing folder,
  // name or rights.
  return text;
}

/// "/", or "/a/b" without empty or "." segments and without a trailing "/".
std::string NormalFolder(std::string_view folder) {
  if (!folder.starts_with('/')) {
    throw EAccessRulesError("Access rule folder \"" + std::string(folder) + "\" does not begin with \"/\"");
  }
  std::string normal;
  std::size_t start = 1;
  // The bound includes folder.size(), so a trailing slash yields one last empty segment, which is
  // skipped like the others: "/a//./b/" becomes "/a/b". For "/" nothing is appended and the result
  // falls back to "/".
  while (start <= folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view segment = folder.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      throw EAccessRulesError("Access rule folder \"" + std::string(folder) + "\" holds \"..\"");
    }
    normal.append("/").append(segment);
  }
  return normal.empty() ? "/" : normal;
}

TRights ParseRights(std::string_view letters, std::string_view entry) {
  // A dash means no rights only when it stands alone; in "r-" it reaches the default case and is
  // refused. A repeated letter is harmless, since "rr" sets the same bit twice.
  if (letters == "-") return kRightNone;
  TRights rights = kRightNone;
  for (const char letter : letters) {
    switch (letter) {
      case 'r':
      case 'R':
        rights |= kRightRead;
        break;
      case 'w':
      case 'W':
        rights |= kRightAdd;
        break;
      case 'd':
      case 'D':
        rights |= kRightDelete;
        break;
      default:
        throw EAccessRulesError("Access rule entry \"" + std::string(entry) +
                                "\": rights are the letters r, w, d, or - for none");
    }
  }
  // The loop does nothing for empty letters, so "anna:" would otherwise pass as no rights; that
  // has to be written as "-".
  if (letters.empty()) {
    throw EAccessRulesError("Access rule entry \"" + std::string(entry) + "\" names no rights");
  }
  return rights;
}

bool ValidWho(std::string_view who) {
  if (who.empty()) return false;
  if (who == "*" || who == "+") return true;
  return std::none_of(who.begin(), who.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative there and count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7F || c == ':' || c == ',' || c == '=';
  });
}

/// `folder` is `path` or one of its ancestors ("/" contains every path).
bool Contains(std::string_view folder, std::string_view path) {
  if (folder == "/") return true;
  // The character after the prefix has to be a slash, or "/ab" would count as lying inside "/a".
  // The size test comes first, so the index is read only when the path is longer than the folder.
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::string RightsText(TRights rights) {
  std::string text;
  if ((rights & kRightRead) != 0) text += 'r';
  if ((rights & kRightAdd) != 0) text += 'w';
  if ((rights & kRightDelete) != 0) text += 'd';
  return text.empty() ? "-" : text;
}

TAccessRules TAccessRules::Default(bool uploads) {
  TAccessRules rules;
  // "/" contains every path, so this one rule decides everywhere and unlisted_ is not reached.
  // With uploads the rights are 1 | 2 = 3.
  rules.rules_.push_back({"/", {{"*", uploads ? kRightRead | kRightAdd : kRightRead}}});
  return rules;
}

TAccessRules TAccessRules::Parse(const std::vector<std::pair<std::string, std::string>>& lines) {
  TAccessRules rules;
  rules.listed_ = true;
  for (const auto& [folderText, entriesText] : lines) {
    const std::string folder = NormalFolder(Trimmed(folderText));
    auto rule = std::find_if(rules.rules_.begin(), rules.rules_.end(),
                             [&folder](const TFolderRule& known) { return known.Folder == folder; });
    // A folder whose entries text is empty still gets its rule, and a rule without entries gives
    // nobody any right there, whatever its parent folder allows.
    if (rule == rules.rules_.end()) {
      rules.rules_.push_back({folder, {}});
      // push_back may move the vector's storage, so the iterator is fetched afresh. It stays valid
      // through the loop below, which changes only this rule's Entries.
      rule = std::prev(rules.rules_.end());
    }
    std::string_view rest = entriesText;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view entry = Trimmed(rest.substr(0, comma));
      // A comma at the very end leaves nothing to read and ends the loop, while an empty entry
      // before another comma has no colon and raises.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // The split is at the last colon, so in "a:b:r" the name is "a:b", which ValidWho refuses
      // because it holds a colon.
      const std::size_t colon = entry.rfind(':');
      if (colon == std::string_view::npos) {
        throw EAccessRulesError("Access rule entry \"" + std::string(entry) + "\" is not who:rights");
      }
      const std::string_view who = Trimmed(entry.substr(0, colon));
      if (!ValidWho(who)) {
        throw EAccessRulesError("Access rule entry \"" + std::string(entry) +
                                "\" names no user, \"+\" or \"*\"");
      }
      const TRights rights = ParseRights(Trimmed(entry.substr(colon + 1)), entry);
      auto& entries = rule->Entries;
      // Removing the earlier entry first keeps each name once per folder, so RightsIn can stop at
      // the first match and the later entry wins.
      std::erase_if(entries, [who](const TEntry& known) { return known.Who == who; });
      entries.push_back({std::string(who), rights});
    }
  }
  return rules;
}

const TAccessRules::TFolderRule* TAccessRules::DecidingRule(std::string_view path) const {
  const TFolderRule* deciding = nullptr;
  // Folders that contain the same path are ancestors of one another, so the longest text is also
  // the deepest folder. Parse keeps folders unique, so no tie arises and the listing order does
  // not matter.
  for (const TFolderRule& rule : rules_) {
    if (Contains(rule.Folder, path) &&
        (deciding == nullptr || rule.Folder.size() > deciding->Folder.size())) {
      deciding = &rule;
    }
  }
  return deciding;
}

TRights TAccessRules::RightsIn(const TFolderRule& rule, const std::optional<std::string>& user) {
  const auto find = [&rule](std::string_view who) -> const TEntry* {
    for (const TEntry& entry : rule.Entries) {
      if (entry.Who == who) return &entry;
    }
    return nullptr;
  };
  // The first entry found decides even when it gives less: with "*:r, anna:-" anna gets nothing
  // while everyone else may read. Without a user, "+" is not consulted.
  if (user) {
    if (const TEntry* own = find(*user)) return own->Rights;
    if (const TEntry* users = find("+")) return users->Rights;
  }
  if (const TEntry* anyone = find("*")) return anyone->Rights;
  return kRightNone;
}

TRights TAccessRules::RightsOf(const std::optional<std::string>& user, std::string_view path) const {
  const TFolderRule* rule = DecidingRule(path);
  return rule != nullptr ? RightsIn(*rule, user) : unlisted_;
}

bool TAccessRules::CredentialsCouldGrant(std::string_view path, TRights wanted) const {
  const TFolderRule* rule = DecidingRule(path);
  // Where no folder decides, unlisted_ holds for everyone alike, so credentials would change
  // nothing.
  if (rule == nullptr) return false;
  return std::any_of(rule->Entries.begin(), rule->Entries.end(), [wanted](const TEntry& entry) {
    // One entry must hold all wanted bits: for read and delete (5), "+:r, anna:d" fails, as 1 & 5
    // is 1 and 4 & 5 is 4.
    return entry.Who != "*" && (entry.Rights & wanted) == wanted;
  });
}

bool TAccessRules::GrantsThroughout(const std::optional<std::string>& user, std::string_view path,
                                    TRights wanted) const {
  // The rule deciding at path may belong to a folder above it, which the scan below does not look
  // at, so both checks are needed.
  if ((RightsOf(user, path) & wanted) != wanted) return false;
  return std::all_of(rules_.begin(), rules_.end(), [&](const TFolderRule& rule) {
    // With "/" giving "*:rwd" and "/a/b" giving "*:r", deleting "/a" passes the check above but
    // fails here, because 1 & 4 is 0.
    return !Contains(path, rule.Folder) || (RightsIn(rule, user) & wanted) == wanted;
  });
}

}  // namespace httpserver
