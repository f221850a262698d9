// TSiteWriter::Move: one rename beneath the root, with the checks that keep it from destroying the
// source, a protected file or anything outside.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>  // renameat2

#include "app/sharing/SiteWriter.h"

namespace httpserver {

namespace {

EWriteRefused RenameRefusal(int error) {
  switch (error) {
    case EEXIST:
    case ENOTEMPTY:
      return EWriteRefused(412, "The name exists already");
    case ENOENT:
      return EWriteRefused(404, "Not found", "renameat: " + SysErrorMessage(error));
    case EXDEV:
      return EWriteRefused(403, "The target is on another file system",
                           "renameat: " + SysErrorMessage(error));
    case EINVAL:
      return EWriteRefused(403, "A folder cannot move into itself", "renameat: " + SysErrorMessage(error));
    case EBUSY:
      return EWriteRefused(403, "The name is in use by the system", "renameat: " + SysErrorMessage(error));
    default:
      return SystemRefusal(error, "renameat");
  }
}

// Renames without ever replacing: 0 or the errno (EEXIST when the name is taken).
int RenameWithoutReplacing(int fromAt, const char* fromName, int toAt, const char* toName, bool folder) {
  if (::renameat2(fromAt, fromName, toAt, toName, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE (or a folder into itself, which the rename below refuses
  // again): a file moves by a hard link, which never replaces, and an unlink; a folder only after a
  // look at the name, which a rename racing with it could still beat.
  if (!folder) {
    if (::linkat(fromAt, fromName, toAt, toName, 0) != 0) return errno;
    ::unlinkat(fromAt, fromName, 0);
    return 0;
  }
  struct stat info {};
  if (::fstatat(toAt, toName, &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(fromAt, fromName, toAt, toName) == 0 ? 0 : errno;
}

TFileIdentity IdentityOfFolder(const TOpenFolder& folder) {
  struct stat info {};
  if (::fstat(folder.Descriptor.Get(), &info) != 0) throw SystemRefusal(errno, "fstat");
  return IdentityOf(info);
}

}  // namespace

bool TSiteWriter::Move(std::string_view from, std::string_view to, bool overwrite) {
  const TNamedEntry source =
      OpenHolder(from, 404, "The shared folder itself cannot be moved", "That file is never moved");
  const TNamedEntry target =
      OpenHolder(to, 409, "The shared folder itself cannot be replaced", "That file is never written");
  const int fromAt = source.Folder.Descriptor.Get();
  const int toAt = target.Folder.Descriptor.Get();
  const char* fromName = source.Name.c_str();
  const char* toName = target.Name.c_str();

  struct stat fromInfo {};
  if (::fstatat(fromAt, fromName, &fromInfo, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw EWriteRefused(404, "Not found");
    throw SystemRefusal(errno, "fstatat");
  }
  struct stat toInfo {};
  const bool toExists = ::fstatat(toAt, toName, &toInfo, AT_SYMLINK_NOFOLLOW) == 0;
  if (!toExists && errno != ENOENT) throw SystemRefusal(errno, "fstatat");
  const bool fromFolder = S_ISDIR(fromInfo.st_mode);
  const bool toFolder = toExists && S_ISDIR(toInfo.st_mode);

  if (source.Name == target.Name && IdentityOfFolder(source.Folder) == IdentityOfFolder(target.Folder)) {
    throw EWriteRefused(403, "The source and the target are the same");
  }
  if (toExists && !overwrite) throw EWriteRefused(412, "The name exists already");
  const TFileIdentity top = RootIdentity();
  if (fromFolder) {
    if (FolderLiesWithin(toAt, IdentityOf(fromInfo), top))
      throw EWriteRefused(403, "A folder cannot move into itself");
    if (HoldsProtected(source)) throw EWriteRefused(403, "The folder holds files that are never moved");
  }
  if (toFolder) {
    if (FolderLiesWithin(fromAt, IdentityOf(toInfo), top))
      throw EWriteRefused(403, "The target holds the source");
    if (HoldsProtected(target)) throw EWriteRefused(403, "The target holds files that are never removed");
  }

  if (!toExists) {
    if (const int error = RenameWithoutReplacing(fromAt, fromName, toAt, toName, fromFolder); error != 0)
      throw RenameRefusal(error);
    return false;
  }
  // A file over a file in one step, so the name never goes missing. Two names of one file are not
  // renamed over each other (rename leaves both); the second name goes first instead.
  const bool atomic = !fromFolder && !toFolder && IdentityOf(fromInfo) != IdentityOf(toInfo);
  if (!atomic) RemoveForReplacement(target, toFolder);
  if (::renameat(fromAt, fromName, toAt, toName) != 0) throw RenameRefusal(errno);
  return true;
}

}  // namespace httpserver
