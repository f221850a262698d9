/*
 * Carries out changes and lookups beneath the web root, working from a root descriptor opened once
 * in the constructor. A change first splits its path into checked names, then opens the folder
 * that holds the last one (OpenParent when folders may have to be made, OpenHolder for entries to
 * remove or move), and acts on that name relative to the folder's descriptor. Protection is asked
 * twice on the way: by the path as given, before the disk is touched, and again once the folder is
 * open and its current name is known. Failures leave as EWriteRefused with an HTTP status, or
 * through SystemRefusal with the errno.
 */
#include "app/sharing/SiteWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/sharing/FreeSpace.h"

namespace httpserver {

namespace {

// O_PATH gives a handle to name entries from without needing read permission on the folder;
// O_DIRECTORY makes the open fail for anything that is not a folder.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY;

// Joins only the first `count` segments; a count of 0 gives "", which stands for the root.
std::string JoinSegments(const std::vector<std::string>& segments, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) joined = JoinRelative(joined, segments[i]);
  return joined;
}

}  // namespace

// `root` refers to the stored setting, so trimming its trailing slashes also fixes the prefix
// AbsoluteName uses later; a lone "/" is kept. The root must be open before the method is chosen,
// because the kernel is probed with its descriptor.
TSiteWriter::TSiteWriter(TWriterSettings settings) : settings_(std::move(settings)) {
  std::string& root = settings_.WebRoot;
  if (root.empty() || root.front() != '/') {
    throw EFOpenError(Format("The shared folder \"%s\" is not an absolute path", root.c_str()));
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root_.Reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_.Valid()) RaiseFileOpenError(root, errno);
  method_ = settings_.KernelResolution && KernelResolvesBeneath(root_.Get()) ? TBeneathMethod::Kernel
                                                                             : TBeneathMethod::Walk;
}

TOpened TSiteWriter::Open(std::string_view relativePath, int flags) const {
  return OpenBeneath(root_.Get(), relativePath, flags, method_);
}

std::string TSiteWriter::AbsoluteName(std::string_view relativePath) const {
  if (relativePath.empty()) return settings_.WebRoot;
  return ChildCurrentName(settings_.WebRoot, relativePath);
}

// The predicate sees the name under the web root first, then the resolved name if it is known and
// different. Callers pass an empty `currentName` while nothing has been opened yet, which leaves
// only the first question.
bool TSiteWriter::IsProtectedNamed(const std::string& relativePath, const std::string& currentName) const {
  if (!settings_.IsProtected) return false;
  const std::string underRoot = AbsoluteName(relativePath);
  if (settings_.IsProtected(underRoot)) return true;
  return !currentName.empty() && currentName != underRoot && settings_.IsProtected(currentName);
}

bool TSiteWriter::IsProtectedIn(const TOpenFolder& folder, std::string_view name) const {
  return IsProtectedNamed(JoinRelative(folder.RelativePath, name),
                          ChildCurrentName(folder.CurrentName, name));
}

// An unknown (-1) or zero length passes without asking the file system. A length exactly equal to
// the space left still fits.
void TSiteWriter::CheckRoom(int fd, std::int64_t announcedLength) const {
  if (announcedLength > 0 && announcedLength > SpaceLeftOn(fd, settings_.MinFreeSpace)) {
    throw EWriteRefused(507, "Not enough free space on the server");
  }
}

// Tries the whole path first, so the usual case of an existing folder costs one open. Otherwise it
// searches upwards and creates downwards: for a/b/c with only "a" present, the opens of "a/b/c"
// and "a/b" fail, "a" opens with `existing` at 1, and the loop makes b and then c.
TOpenFolder TSiteWriter::OpenParent(const std::vector<std::string>& parents, bool makeParents,
                                    std::int64_t announcedLength) const {
  TOpenFolder folder;
  folder.RelativePath = JoinSegments(parents, parents.size());
  TOpened opened = Open(folder.RelativePath, kFolderFlags);
  if (!opened.Descriptor.Valid()) {
    // Only ENOENT leads to making folders; a file in the way or a refused link is an error even
    // with `makeParents`.
    if (!makeParents || opened.Error != ENOENT) throw SystemRefusal(opened.Error, "open folder");
    // The deepest folder that exists (the root at least), then the missing ones below it, each
    // opened without following a link that may have appeared under its name meanwhile.
    std::size_t existing = parents.size();
    do {
      --existing;
      opened = Open(JoinSegments(parents, existing), kFolderFlags);
      if (!opened.Descriptor.Valid() && opened.Error != ENOENT)
        throw SystemRefusal(opened.Error, "open folder");
    } while (!opened.Descriptor.Valid() && existing > 0);
    if (!opened.Descriptor.Valid()) throw SystemRefusal(opened.Error, "open root");
    // Asked before the first mkdirat, so an upload that cannot fit leaves no empty folders behind.
    CheckRoom(opened.Descriptor.Get(), announcedLength);
    for (std::size_t i = existing; i < parents.size(); ++i) {
      const int at = opened.Descriptor.Get();
      const char* segment = parents[i].c_str();
      // EEXIST is accepted because another request may have made the same folder in the meantime.
      // The open below then decides whether what stands there really is a folder.
      if (::mkdirat(at, segment, kNewFolderMode) != 0 && errno != EEXIST)
        throw SystemRefusal(errno, "mkdirat");
      TDescriptor next(::openat(at, segment, kFolderFlags | O_NOFOLLOW | O_CLOEXEC));
      if (!next.Valid()) throw SystemRefusal(errno, "open new folder");
      // The new folder becomes the base of the next turn, which is why `at` is read again each
      // time round.
      opened.Descriptor = std::move(next);
    }
  }
  folder.Descriptor = std::move(opened.Descriptor);
  // Taken from the open descriptor rather than from the path, so that IsProtectedIn can judge the
  // folder actually reached when links lay on the way.
  folder.CurrentName = CurrentNameOf(folder.Descriptor.Get());
  return folder;
}

TEntryFacts TSiteWriter::Look(std::string_view relativePath) const {
  TEntryFacts facts;
  try {
    // Called for its refusal alone; the segments are not needed. A path no change could name is
    // reported as Missing instead of raising.
    SplitRelativePath(relativePath, settings_.FinderFiles);
  } catch (const EWriteRefused&) {
    return facts;
  }
  // O_PATH is enough for fstat and needs no read permission on the entry. Without O_NOFOLLOW, the
  // facts are those of a link's target.
  const TOpened opened = Open(relativePath, O_PATH);
  struct stat info {};
  if (!opened.Descriptor.Valid() || ::fstat(opened.Descriptor.Get(), &info) != 0) return facts;
  facts.Kind = S_ISREG(info.st_mode)   ? TEntryKind::File
               : S_ISDIR(info.st_mode) ? TEntryKind::Folder
                                       : TEntryKind::Other;
  facts.Size = static_cast<std::int64_t>(info.st_size);
  facts.ModifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                              static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return facts;
}

// The cheap refusals (name, protection, announced size) come before OpenParent, since that call
// may already create folders. The size limit is skipped when MaxUploadSize is 0, and an unknown
// length of -1 never exceeds it.
std::unique_ptr<TPendingFile> TSiteWriter::BeginFile(std::string_view relativePath, TCreateMode mode,
                                                     bool makeParents, std::int64_t announcedLength) {
  std::vector<std::string> segments = SplitRelativePath(relativePath, settings_.FinderFiles);
  if (segments.empty()) throw EWriteRefused(409, "A folder has that name");
  if (IsProtectedNamed(std::string(relativePath), {})) throw EWriteRefused(403, "That file is never written");
  if (settings_.MaxUploadSize > 0 && announcedLength > settings_.MaxUploadSize) {
    throw EWriteRefused(413, "The file is larger than the server takes");
  }
  const std::string name = std::move(segments.back());
  segments.pop_back();
  TOpenFolder folder = OpenParent(segments, makeParents, announcedLength);
  if (IsProtectedIn(folder, name)) throw EWriteRefused(403, "That file is never written");

  struct stat info {};
  if (::fstatat(folder.Descriptor.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // Checked before the New case, so a folder at the name answers 409 rather than 412. FreeName
    // passes both checks with the name taken, and Replace passes for anything but a folder.
    if (S_ISDIR(info.st_mode) && mode != TCreateMode::FreeName)
      throw EWriteRefused(409, "A folder has that name");
    if (mode == TCreateMode::New) throw EWriteRefused(412, "The name exists already");
  } else if (errno != ENOENT) {
    throw SystemRefusal(errno, "fstatat");
  }
  // Needed although OpenParent has such a check: that one runs only when folders had to be made,
  // and this one also covers a parent that already existed.
  CheckRoom(folder.Descriptor.Get(), announcedLength);
  return std::make_unique<TPendingFile>(TPendingFile::TKey(), *this, std::move(folder), name, mode);
}

void TSiteWriter::MakeFolder(std::string_view relativePath, bool makeParents) {
  std::vector<std::string> segments = SplitRelativePath(relativePath, settings_.FinderFiles);
  if (segments.empty()) throw EWriteRefused(405, "The name exists already");
  if (IsProtectedNamed(std::string(relativePath), {})) throw EWriteRefused(403, "That name is never written");
  const std::string name = std::move(segments.back());
  segments.pop_back();
  // The -1 marks an unknown length, so making folders is not held to the free-space floor.
  const TOpenFolder folder = OpenParent(segments, makeParents, -1);
  if (IsProtectedIn(folder, name)) throw EWriteRefused(403, "That name is never written");
  // There is no look at the name beforehand: mkdirat decides by itself, so of two requests for one
  // new name only one succeeds and the other gets 405. A file or link at the name gives EEXIST
  // too.
  if (::mkdirat(folder.Descriptor.Get(), name.c_str(), kNewFolderMode) != 0) {
    if (errno == EEXIST) throw EWriteRefused(405, "The name exists already");
    throw SystemRefusal(errno, "mkdirat");
  }
}

std::vector<std::string> TSiteWriter::Remove(std::string_view relativePath) {
  const TNamedEntry entry = OpenHolder(relativePath, 404, "The shared folder itself cannot be removed",
                                       "That file is never removed");
  const int at = entry.Folder.Descriptor.Get();
  struct stat info {};
  // Not following links matters here: a link to a folder then counts as a non-folder and is
  // unlinked, instead of the tree behind it being emptied.
  if (::fstatat(at, entry.Name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw EWriteRefused(404, "Not found");
    throw SystemRefusal(errno, "fstatat");
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(at, entry.Name.c_str(), 0) != 0) {
      // The entry can vanish between the look and the unlink; that is answered like a name that
      // was never there.
      if (errno == ENOENT) throw EWriteRefused(404, "Not found");
      throw SystemRefusal(errno, "unlinkat");
    }
    return {};
  }
  // OpenHolder has judged only the named folder itself. The callback lets the tree walk ask about
  // the entries inside by both their names.
  return RemoveFolderTree(at, entry.Name, entry.RelativePath,
                          ChildCurrentName(entry.Folder.CurrentName, entry.Name),
                          [this](const std::string& path, const std::string& current) {
                            return IsProtectedNamed(path, current);
                          });
}

// Opens the folder around the entry, not the entry, which may therefore be missing; callers look
// for it themselves. The descriptor in the result keeps later calls on this same folder even if
// its path is renamed meanwhile.
TSiteWriter::TNamedEntry TSiteWriter::OpenHolder(std::string_view relativePath, int missingStatus,
                                                 const char* rootRefusal, const char* refusal) const {
  std::vector<std::string> segments = SplitRelativePath(relativePath, settings_.FinderFiles);
  if (segments.empty()) throw EWriteRefused(403, rootRefusal);
  TNamedEntry entry;
  entry.RelativePath = std::string(relativePath);
  if (IsProtectedNamed(entry.RelativePath, {})) throw EWriteRefused(403, refusal);
  entry.Name = std::move(segments.back());
  segments.pop_back();
  entry.Folder.RelativePath = JoinSegments(segments, segments.size());
  TOpened opened = Open(entry.Folder.RelativePath, kFolderFlags);
  if (!opened.Descriptor.Valid()) {
    // ENOTDIR counts as missing too: in "a.txt/b", with a.txt a file, there can be no b. With any
    // `missingStatus` but 404, the errno goes to SystemRefusal.
    const bool missing = opened.Error == ENOENT || opened.Error == ENOTDIR;
    if (missing && missingStatus == 404) throw EWriteRefused(404, "Not found");
    throw SystemRefusal(opened.Error, "open folder");
  }
  entry.Folder.Descriptor = std::move(opened.Descriptor);
  entry.Folder.CurrentName = CurrentNameOf(entry.Folder.Descriptor.Get());
  if (IsProtectedIn(entry.Folder, entry.Name)) throw EWriteRefused(403, refusal);
  return entry;
}

// Without O_NONBLOCK, opening a FIFO that has no writer would hang the thread; without O_NOCTTY, a
// terminal device could become the controlling terminal of the process.
TOpened TSiteWriter::OpenReadable(std::string_view relativePath, bool followFinalLink) const {
  return Open(relativePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | (followFinalLink ? 0 : O_NOFOLLOW));
}

TDescriptor TSiteWriter::OpenForAttributes(std::string_view relativePath) const {
  SplitRelativePath(relativePath, settings_.FinderFiles);
  TOpened opened = OpenReadable(relativePath, false);
  if (!opened.Descriptor.Valid()) {
    // With O_NOFOLLOW, a link at the final name fails with ELOOP. It is answered by an invalid
    // descriptor rather than a refusal, so callers must test Valid() before using the result.
    if (opened.Error == ELOOP) return {};
    if (opened.Error == ENOENT || opened.Error == ENOTDIR) throw EWriteRefused(404, "Not found");
    throw SystemRefusal(opened.Error, "open");
  }
  // Asked after the open, so the resolved name belongs to the very file that was opened and not to
  // one that took its place later.
  if (IsProtectedNamed(std::string(relativePath), CurrentNameOf(opened.Descriptor.Get()))) {
    throw EWriteRefused(403, "That file is never shown or changed");
  }
  struct stat info {};
  if (::fstat(opened.Descriptor.Get(), &info) != 0) throw SystemRefusal(errno, "fstat");
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return {};
  // The move must be spelled out: a member of a local variable is not moved implicitly on return.
  return std::move(opened.Descriptor);
}

// Differs from OpenForAttributes in leaving out O_NOFOLLOW, so a final link to a folder is opened.
// O_DIRECTORY turns any other kind of entry into ENOTDIR, which becomes the invalid descriptor.
TDescriptor TSiteWriter::OpenFolderForMembers(std::string_view relativePath) const {
  SplitRelativePath(relativePath, settings_.FinderFiles);
  TOpened opened = Open(relativePath, kFolderFlags);
  if (!opened.Descriptor.Valid()) {
    if (opened.Error == ELOOP || opened.Error == ENOTDIR) return {};
    if (opened.Error == ENOENT) throw EWriteRefused(404, "Not found");
    throw SystemRefusal(opened.Error, "open folder");
  }
  return std::move(opened.Descriptor);
}

TFileIdentity TSiteWriter::RootIdentity() const {
  struct stat info {};
  if (::fstat(root_.Get(), &info) != 0) throw SystemRefusal(errno, "fstat root");
  return IdentityOf(info);
}

// Without a predicate nothing can be protected, so the walk through the tree is skipped. Move asks
// this for both ends before it removes anything, so a refusal leaves the two trees as they were.
bool TSiteWriter::HoldsProtected(const TNamedEntry& folder) const {
  if (!settings_.IsProtected) return false;
  return TreeHolds(folder.Folder.Descriptor.Get(), folder.Name, folder.RelativePath,
                   ChildCurrentName(folder.Folder.CurrentName, folder.Name),
                   [this](const std::string& path, const std::string& current) {
                     return IsProtectedNamed(path, current);
                   });
}

// Frees the name for the rename that follows in Move. A single entry that is already gone (ENOENT)
// is therefore no error.
void TSiteWriter::RemoveForReplacement(const TNamedEntry& entry, bool folder) const {
  const int at = entry.Folder.Descriptor.Get();
  if (!folder) {
    if (::unlinkat(at, entry.Name.c_str(), 0) != 0 && errno != ENOENT) throw SystemRefusal(errno, "unlinkat");
    return;
  }
  const std::vector<std::string> stayed = RemoveFolderTree(
      at, entry.Name, entry.RelativePath, ChildCurrentName(entry.Folder.CurrentName, entry.Name),
      [this](const std::string& path, const std::string& current) {
        return IsProtectedNamed(path, current);
      });
  // Raised before the caller renames, so the source stays in place; what was already removed from
  // the target is not brought back.
  if (!stayed.empty()) throw EWriteRefused(403, "What the target holds could not all be removed");
}

std::int64_t TSiteWriter::SpaceLeft(std::string_view relativeFolder) const {
  // FinderFiles is not passed on, so a folder name starting with a dot is always refused with 400
  // here. An empty path is valid and asks about the root.
  SplitRelativePath(relativeFolder);
  const TOpened opened = Open(relativeFolder, kFolderFlags);
  if (!opened.Descriptor.Valid()) {
    if (opened.Error == ENOENT) throw EWriteRefused(404, "Not found");
    throw SystemRefusal(opened.Error, "open folder");
  }
  return SpaceLeftOn(opened.Descriptor.Get(), settings_.MinFreeSpace);
}

}  // namespace httpserver
