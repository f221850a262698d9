/*
 * Chooses the status and the client's wording for a failed system call from its errno, and returns
 * the exception instead of throwing it, which leaves the throw to the caller.
 */
#include "app/sharing/WriteRefused.h"

#include <cerrno>

namespace httpserver {

// The errno comes in by value, so string work here that changes the global one cannot alter the
// case chosen. With ENOSPC and "write", the result has status 507 and a detail starting "write: ".
EWriteRefused SystemRefusal(int error, std::string_view operation) {
  std::string detail(operation);
  detail += ": ";
  detail += SysErrorMessage(error);
  switch (error) {
    case ENOENT:
      return EWriteRefused(409, "A folder on the way is missing", std::move(detail));
    case ENOTDIR:
      return EWriteRefused(409, "A name on the way is not a folder", std::move(detail));
    case EISDIR:
      return EWriteRefused(409, "A folder has that name", std::move(detail));
    case EEXIST:
    // POSIX lets a system report a filled folder with either code, so both share one answer.
    case ENOTEMPTY:
      return EWriteRefused(409, "The name is taken", std::move(detail));
    case EXDEV:
    case ELOOP:
      return EWriteRefused(403, "The path goes through a link that cannot be written through",
                           std::move(detail));
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return EWriteRefused(403, "The server may not change that name", std::move(detail));
    case ENAMETOOLONG:
      return EWriteRefused(400, "The path is too long", std::move(detail));
    case ENOSPC:
    case EDQUOT:
      return EWriteRefused(507, "Not enough free space on the server", std::move(detail));
    case EFBIG:
      return EWriteRefused(413, "The file is too large", std::move(detail));
    default:
      return EWriteRefused(500, "The change failed on the server", std::move(detail));
  }
}

}  // namespace httpserver
