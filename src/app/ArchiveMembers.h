// The members of a folder archive: what a GET could serve below the folder, walked from the disk.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ArchiveLayout.h"
#include "platform/SysUtils.h"

namespace httpserver {

class TFileStream;
class TProtectedFiles;

/// A member's file is no longer the version the archive was planned from: the answer ends there,
/// and with it the connection, as its header is out. The message names the file and when.
HTTPSERVER_DECLARE_EXCEPTION(EArchiveMemberChanged, Exception);

/// What the walk leaves out, by the rules GET and the listings follow.
struct TArchiveWalkRules {
  /// Never included, whatever name reaches them.
  const TProtectedFiles* ProtectedFiles = nullptr;
  /// Names starting with a dot are included.
  bool ShowHidden = false;
  /// Whether the entry at this path below the web root ("/a/b") may be read; unset: all may.
  std::function<bool(const std::string& below)> MayRead;
};

/// Every file and folder below `folderPath` (a folder; `below` is its path below the web root, "/"
/// for the root), as members named `topName` + "/" + their path, the folder itself first as
/// `topName`. Links are followed as GET follows them; a folder reached a second time (by device and
/// inode, through a link or a loop) is left out, and so are entries that are neither files nor
/// folders, links that lead nowhere, hidden names unless shown, protected files and what may not be
/// read. Each folder's entries come in byte order of their names, depth first. Runs on the
/// connection's thread; walks without recursion, so any depth fits its stack.
std::vector<TArchiveMember> CollectArchiveMembers(const std::string& folderPath, const std::string& below,
                                                  const std::string& topName, const TArchiveWalkRules& rules);

/// The member's file opened, when it is still the version planned (same identity, size and time);
/// raises EArchiveMemberChanged otherwise.
std::unique_ptr<TFileStream> OpenPlannedMember(const TArchiveMember& member);

/// Raises EArchiveMemberChanged when the open member's file changed while it was read or sent.
void CheckMemberUnchanged(const TFileStream& file, const TArchiveMember& member);

/// Raises EArchiveMemberChanged for the member: "Archive stopped: FILE changed WHEN".
[[noreturn]] void RaiseMemberChanged(const TArchiveMember& member, std::string_view when);

}  // namespace httpserver
