/*
 * Walks a folder on disk into a flat list of members, then guards each listed file while it is
 * read for the archive. The walk records size, modification time, device and inode from a stat of
 * each entry; OpenPlannedMember compares these with the opened file, and CheckMemberUnchanged
 * compares size and time again on the same handle. Both report a mismatch through
 * RaiseMemberChanged as an exception, while a subfolder that cannot be opened just comes out
 * empty.
 */
#include "app/ArchiveMembers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "app/WebRoot.h"
#include "platform/Classes.h"

namespace httpserver {

namespace {

struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

struct TEntry {
  std::string Name;
  struct stat Info {};
};

/// The names in the folder, links followed, in byte order; "." and ".." left out.
std::vector<TEntry> ReadEntries(const std::string& folderPath, bool showHidden) {
  std::vector<TEntry> entries;
  const TDirHandle dir(::opendir(folderPath.c_str()));
  if (!dir) return entries;
  // The descriptor belongs to the directory stream and is closed with it, so it must not be closed
  // on its own.
  const int dirFd = ::dirfd(dir.get());
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    if (name.front() == '.' && !showHidden) continue;
    TEntry entry;
    entry.Name = name;
    // Looked up relative to the open folder, and with flags 0 a link gives the facts of its
    // target.
    if (::fstatat(dirFd, item->d_name, &entry.Info, 0) != 0) continue;  // a link that leads nowhere
    if (!S_ISDIR(entry.Info.st_mode) && !S_ISREG(entry.Info.st_mode)) continue;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
  return entries;
}

// A folder keeps size 0 and an empty FileName; device, inode, size and time form the version that
// is checked when the file is opened.
TArchiveMember MemberOf(std::string path, const std::string& fileName, const struct stat& info) {
  TArchiveMember member;
  member.Path = std::move(path);
  member.Folder = S_ISDIR(info.st_mode);
  member.Size = member.Folder ? 0 : static_cast<std::int64_t>(info.st_size);
  member.ModifiedNanoseconds = TFileStream::ModifiedNanoseconds(info);
  if (!member.Folder) member.FileName = fileName;
  member.Device = static_cast<std::uint64_t>(info.st_dev);
  member.Inode = static_cast<std::uint64_t>(info.st_ino);
  return member;
}

}  // namespace

std::vector<TArchiveMember> CollectArchiveMembers(const std::string& folderPath, const std::string& below,
                                                  const std::string& topName,
                                                  const TArchiveWalkRules& rules) {
  std::vector<TArchiveMember> members;
  struct stat top {};
  if (::stat(folderPath.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return members;
  // Seeded with the top folder, so a link back to it is not entered. Only folders are recorded
  // here: a file reached by two names is listed twice.
  std::set<std::pair<dev_t, ino_t>> entered{{top.st_dev, top.st_ino}};
  // Each child adds "/" and its name, so the root has to be empty: "" gives "/a", where "/" would
  // give "//a".
  const std::string topBelow = below == "/" ? std::string() : below;
  members.push_back(MemberOf(topName, folderPath, top));
  // Taken once, so the whole walk is judged by the same snapshot.
  std::optional<TProtectedFiles::TSnapshot> protectedNow;
  if (rules.ProtectedFiles != nullptr) protectedNow = rules.ProtectedFiles->Snapshot();

  // Depth first in name order, with the open folders on a stack of their own.
  struct TFrame {
    std::string FileName;
    std::string Below;
    std::string Path;
    std::vector<TEntry> Entries;
    std::size_t Next = 0;
  };
  std::vector<TFrame> frames;
  frames.push_back({folderPath, topBelow, topName, ReadEntries(folderPath, rules.ShowHidden), 0});
  while (!frames.empty()) {
    TFrame& folder = frames.back();
    if (folder.Next == folder.Entries.size()) {
      frames.pop_back();
      continue;
    }
    // Next advances before the tests below, since each `continue` would otherwise meet the same
    // entry again.
    const TEntry& entry = folder.Entries[folder.Next++];
    std::string fileName = folder.FileName + "/" + entry.Name;
    std::string entryBelow = folder.Below + "/" + entry.Name;
    const bool isFolder = S_ISDIR(entry.Info.st_mode);
    if (!isFolder && protectedNow &&
        protectedNow->Covers(ExpandFileName(fileName), FileFactsFrom(entry.Info)))
      continue;
    // Asked before the folder is marked as entered: one refused under this path can still be
    // included through another. Refusing a folder leaves out all below it.
    if (rules.MayRead && !rules.MayRead(entryBelow)) continue;
    if (isFolder && !entered.insert({entry.Info.st_dev, entry.Info.st_ino}).second) continue;
    members.push_back(MemberOf(folder.Path + "/" + entry.Name, fileName, entry.Info));
    if (isFolder) {
      std::vector<TEntry> entries = ReadEntries(fileName, rules.ShowHidden);
      // `folder` may move with the stack's growth; nothing below uses it.
      frames.push_back(
          {std::move(fileName), std::move(entryBelow), members.back().Path, std::move(entries), 0});
    }
  }
  return members;
}

void RaiseMemberChanged(const TArchiveMember& member, std::string_view when) {
  throw EArchiveMemberChanged("Archive stopped: " + member.FileName + " changed " + std::string(when));
}

std::unique_ptr<TFileStream> OpenPlannedMember(const TArchiveMember& member) {
  int error = 0;
  std::unique_ptr<TFileStream> file = TFileStream::OpenForReading(member.FileName, error);
  // The facts come from the opened file, so a file renamed over the planned one shows up by its
  // inode even with equal size and time.
  if (!file || !file->OpenedRegular() || file->OpenedSize() != member.Size ||
      file->OpenedModifiedNanoseconds() != member.ModifiedNanoseconds ||
      file->OpenedDevice() != member.Device || file->OpenedInode() != member.Inode) {
    RaiseMemberChanged(member, "since the archive was planned");
  }
  return file;
}

void CheckMemberUnchanged(const TFileStream& file, const TArchiveMember& member) {
  struct stat info {};
  // The handle stays on one file, so only size and time can differ; a failing fstat counts as a
  // change.
  if (::fstat(file.Handle(), &info) == 0 && static_cast<std::int64_t>(info.st_size) == member.Size &&
      TFileStream::ModifiedNanoseconds(info) == member.ModifiedNanoseconds)
    return;
  RaiseMemberChanged(member, "while it was sent");
}

}  // namespace httpserver
