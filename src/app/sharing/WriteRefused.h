// The one error every change to the shared folder raises: an HTTP status and a reason fit for the client.
#pragma once

#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace httpserver {

/// A change that was refused or failed: the HTTP status that says why (400, 403, 404, 405, 409, 412,
/// 413, 500, 507) and a short plain-text reason for the client (`Message()`; never a server path or
/// errno text). `Detail()` may carry the system's message for the operator's log.
class EWriteRefused : public Exception {
 public:
  EWriteRefused(int status, std::string reason, std::string detail = {})
      : Exception(std::move(reason)), status_(status), detail_(std::move(detail)) {}
  const char* ClassName() const noexcept override { return "EWriteRefused"; }
  int Status() const noexcept { return status_; }
  const std::string& Detail() const noexcept { return detail_; }

 private:
  int status_;
  std::string detail_;
};

/// The refusal for a failed system call: `error` (errno) mapped to a status and a reason that names
/// no path; `operation` and the system's text go to the detail.
///   ENOENT, ENOTDIR, EISDIR, EEXIST, ENOTEMPTY -> 409   EXDEV, ELOOP (a link on the way) -> 403
///   EACCES, EPERM, EROFS, ETXTBSY -> 403                ENAMETOOLONG -> 400
///   ENOSPC, EDQUOT -> 507                               EFBIG -> 413          anything else -> 500
EWriteRefused SystemRefusal(int error, std::string_view operation);

}  // namespace httpserver
