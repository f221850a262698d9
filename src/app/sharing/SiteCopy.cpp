// TSiteWriter::Copy: files through pending files, folders made one by one, the source read as GET would
// serve it and never followed out of the root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "app/sharing/ExtendedAttributes.h"
#include "app/sharing/FreeSpace.h"
#include "app/sharing/SiteWriter.h"

namespace httpserver {

namespace {

struct TCloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using TFolderReader = std::unique_ptr<DIR, TCloseFolder>;

// One folder being copied. The walk keeps these in a vector rather than on the call stack, so a deep
// tree costs heap, not the connection thread's small stack.
struct TCopyLevel {
  TFolderReader Source;
  std::string SourcePath;  // relative, as walked (links on the way included)
  std::string SourceName;  // absolute, links resolved; "" when unknown
  TOpenFolder Target;      // O_RDONLY, so that its attributes can be set
};

TFolderReader ReaderFor(TDescriptor folder) {
  DIR* reader = ::fdopendir(folder.Get());
  if (reader != nullptr) folder.Release();
  return TFolderReader(reader);
}

TOpenFolder Duplicate(const TOpenFolder& folder) {
  TOpenFolder copy;
  copy.Descriptor.Reset(::fcntl(folder.Descriptor.Get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.Descriptor.Valid()) throw SystemRefusal(errno, "dup");
  copy.RelativePath = folder.RelativePath;
  copy.CurrentName = folder.CurrentName;
  return copy;
}

// Makes the folder `name` in `parent` and opens it; no room is 507, other failures answer an invalid
// folder with errno set and leave nothing.
TOpenFolder MakeTargetFolder(const TOpenFolder& parent, const std::string& name, unsigned mode) {
  TOpenFolder made;
  if (::mkdirat(parent.Descriptor.Get(), name.c_str(), mode) != 0) {
    if (errno == ENOSPC || errno == EDQUOT) throw SystemRefusal(errno, "mkdirat");
    return made;
  }
  made.Descriptor.Reset(
      ::openat(parent.Descriptor.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.Descriptor.Valid()) {
    const int error = errno;
    ::unlinkat(parent.Descriptor.Get(), name.c_str(), AT_REMOVEDIR);
    errno = error;
    return made;
  }
  made.RelativePath = JoinRelative(parent.RelativePath, name);
  made.CurrentName = ChildCurrentName(parent.CurrentName, name);
  return made;
}

}  // namespace

TCopyResult TSiteWriter::Copy(std::string_view from, std::string_view to, bool infinite, bool overwrite) {
  if (SplitRelativePath(from).empty()) throw EWriteRefused(403, "The shared folder itself cannot be copied");
  const std::string sourcePath(from);
  TOpened source = OpenReadable(from, true);
  if (!source.Descriptor.Valid()) {
    if (source.Error == ENOENT || source.Error == ENOTDIR) throw EWriteRefused(404, "Not found");
    throw SystemRefusal(source.Error, "open");
  }
  const int sourceFd = source.Descriptor.Get();
  const std::string sourceName = CurrentNameOf(sourceFd);
  if (IsProtectedNamed(sourcePath, sourceName)) throw EWriteRefused(403, "That file is never copied");
  struct stat info {};
  if (::fstat(sourceFd, &info) != 0) throw SystemRefusal(errno, "fstat");
  const bool folder = S_ISDIR(info.st_mode);
  if (!folder && !S_ISREG(info.st_mode)) throw EWriteRefused(403, "Only files and folders can be copied");

  const TNamedEntry target =
      OpenHolder(to, 409, "The shared folder itself cannot be replaced", "That file is never written");
  const int toAt = target.Folder.Descriptor.Get();
  struct stat toInfo {};
  const bool toExists = ::fstatat(toAt, target.Name.c_str(), &toInfo, AT_SYMLINK_NOFOLLOW) == 0;
  if (!toExists && errno != ENOENT) throw SystemRefusal(errno, "fstatat");
  const bool toFolder = toExists && S_ISDIR(toInfo.st_mode);
  if (toExists && IdentityOf(toInfo) == IdentityOf(info)) {
    throw EWriteRefused(403, "The source and the target are the same");
  }
  if (toExists && !overwrite) throw EWriteRefused(412, "The name exists already");
  const TFileIdentity top = RootIdentity();
  if (folder && infinite && FolderLiesWithin(toAt, IdentityOf(info), top)) {
    throw EWriteRefused(403, "A folder cannot be copied into itself");
  }
  if (toFolder) {
    if (folder && FolderLiesWithin(sourceFd, IdentityOf(toInfo), top))
      throw EWriteRefused(403, "The target holds the source");
    if (HoldsProtected(target)) throw EWriteRefused(403, "The target holds files that are never removed");
  }

  TCopyResult result;
  result.Replaced = toExists;
  if (!folder) {
    // Whole before the old target goes; a file over a file is replaced in one step.
    auto file = CopyFileInto(sourceFd, static_cast<std::int64_t>(info.st_size), Duplicate(target.Folder),
                             target.Name, toExists ? TCreateMode::Replace : TCreateMode::New);
    if (toFolder) RemoveForReplacement(target, true);
    file->Commit();
    return result;
  }

  if (toExists) RemoveForReplacement(target, toFolder);
  if (SpaceLeftOn(toAt, settings_.MinFreeSpace) <= 0) {
    throw EWriteRefused(507, "Not enough free space on the server");
  }
  TOpenFolder made = MakeTargetFolder(target.Folder, target.Name, kNewFolderMode);
  if (!made.Descriptor.Valid()) {
    if (errno == EEXIST) throw EWriteRefused(412, "The name exists already");
    throw SystemRefusal(errno, "make folder");
  }
  // Nothing half copied: whatever refusal ends the copy takes what it made along.
  try {
    if (const int error = CopyUserAttributes(sourceFd, made.Descriptor.Get()); error != 0) {
      throw AttributeRefusal(error, "fsetxattr");
    }
    if (infinite)
      CopyTree(std::move(source.Descriptor), sourcePath, sourceName, std::move(made), result.Failed);
  } catch (const EWriteRefused&) {
    RemoveFolderTree(toAt, target.Name, target.RelativePath,
                     ChildCurrentName(target.Folder.CurrentName, target.Name),
                     [this](const std::string& path, const std::string& current) {
                       return IsProtectedNamed(path, current);
                     });
    throw;
  }
  return result;
}

std::unique_ptr<TPendingFile> TSiteWriter::CopyFileInto(int source, std::int64_t size, TOpenFolder folder,
                                                        const std::string& name, TCreateMode mode) {
  if (settings_.MaxUploadSize > 0 && size > settings_.MaxUploadSize) {
    throw EWriteRefused(413, "The file is larger than the server takes");
  }
  CheckRoom(folder.Descriptor.Get(), size);
  auto file = std::make_unique<TPendingFile>(TPendingFile::TKey(), *this, std::move(folder), name, mode);
  file->CopyFrom(source, size);
  file->CopyAttributesFrom(source);
  return file;
}

void TSiteWriter::CopyTree(TDescriptor source, const std::string& sourcePath, const std::string& sourceName,
                           TOpenFolder target, std::vector<std::string>& failed) {
  // Every folder entered, on either side: a link back to one of them (a loop, or a second way to the
  // same folder, or into the copy being made) is not followed again.
  std::set<TFileIdentity> entered;
  struct stat info {};
  if (::fstat(source.Get(), &info) == 0) entered.insert(IdentityOf(info));
  if (::fstat(target.Descriptor.Get(), &info) == 0) entered.insert(IdentityOf(info));

  std::vector<TCopyLevel> levels;
  TFolderReader top = ReaderFor(std::move(source));
  if (!top) {
    failed.push_back(target.RelativePath);
    return;
  }
  levels.push_back(TCopyLevel{std::move(top), sourcePath, sourceName, std::move(target)});

  while (!levels.empty()) {
    const int sourceFolder = ::dirfd(levels.back().Source.get());
    const dirent* entry = ::readdir(levels.back().Source.get());
    if (entry == nullptr) {
      levels.pop_back();
      continue;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;

    TCopyLevel& level = levels.back();
    std::string targetPath = JoinRelative(level.Target.RelativePath, name);
    const auto fail = [&] { failed.push_back(targetPath); };
    if (!NameProblem(name).empty() || IsProtectedIn(level.Target, name)) {
      fail();
      continue;
    }
    std::string childPath = level.SourcePath + "/" + name;
    struct stat linkInfo {};
    if (::fstatat(sourceFolder, name.c_str(), &linkInfo, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail();
      continue;
    }
    // A link is resolved from the root, so that it is followed only while it stays beneath it.
    TOpened child;
    std::string childName;
    if (S_ISLNK(linkInfo.st_mode)) {
      if (method_ == TBeneathMethod::Kernel) child = OpenReadable(childPath, true);
      if (child.Descriptor.Valid()) childName = CurrentNameOf(child.Descriptor.Get());
    } else {
      child.Descriptor.Reset(
          ::openat(sourceFolder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
      childName = ChildCurrentName(level.SourceName, name);
    }
    if (!child.Descriptor.Valid() || IsProtectedNamed(childPath, childName) ||
        ::fstat(child.Descriptor.Get(), &info) != 0) {
      fail();
      continue;
    }

    if (S_ISREG(info.st_mode)) {
      try {
        CopyFileInto(child.Descriptor.Get(), static_cast<std::int64_t>(info.st_size), Duplicate(level.Target),
                     name, TCreateMode::New)
            ->Commit();
      } catch (const EWriteRefused& refusal) {
        if (refusal.Status() == 507) throw;
        fail();
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode) || entered.count(IdentityOf(info)) != 0 || levels.size() >= kMaxRemovalDepth) {
      fail();
      continue;
    }
    entered.insert(IdentityOf(info));
    TOpenFolder made = MakeTargetFolder(level.Target, name, kNewFolderMode);
    struct stat madeInfo {};
    if (!made.Descriptor.Valid() || ::fstat(made.Descriptor.Get(), &madeInfo) != 0) {
      fail();
      continue;
    }
    entered.insert(IdentityOf(madeInfo));
    if (const int error = CopyUserAttributes(child.Descriptor.Get(), made.Descriptor.Get()); error != 0) {
      const EWriteRefused refusal = AttributeRefusal(error, "fsetxattr");
      if (refusal.Status() == 507) throw refusal;
      ::unlinkat(level.Target.Descriptor.Get(), name.c_str(), AT_REMOVEDIR);
      fail();
      continue;
    }
    TFolderReader reader = ReaderFor(std::move(child.Descriptor));
    if (!reader) {
      fail();
      continue;
    }
    // `level` is not used past this point: the push may move it.
    levels.push_back(
        TCopyLevel{std::move(reader), std::move(childPath), std::move(childName), std::move(made)});
  }
}

}  // namespace httpserver
