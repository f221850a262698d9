#include "app/sharing/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace httpserver {

namespace {

constexpr std::string_view kUserPrefix = "user.";
// A list or value that grew between the size query and the read is asked for again, a few times.
constexpr int kGrowthRetries = 4;

}  // namespace

TAttributeNames ListAttributes(int fd) {
  TAttributeNames result;
  std::string buffer;
  for (int attempt = 0; attempt < kGrowthRetries; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      result.Error = errno;
      return result;
    }
    buffer.resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) {
      result.Error = errno;
      return result;
    }
    buffer.resize(static_cast<std::size_t>(got));
    for (std::size_t start = 0; start < buffer.size();) {
      const std::size_t end = buffer.find('\0', start);
      const std::size_t stop = end == std::string::npos ? buffer.size() : end;
      if (stop > start) result.Names.emplace_back(buffer, start, stop - start);
      start = stop + 1;
    }
    return result;
  }
  result.Error = ERANGE;
  return result;
}

TAttributeValue GetAttribute(int fd, const std::string& name) {
  TAttributeValue result;
  for (int attempt = 0; attempt < kGrowthRetries; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno != ENODATA) result.Error = errno;
      return result;
    }
    result.Value.resize(static_cast<std::size_t>(size));
    const ssize_t got =
        size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), result.Value.data(), result.Value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) {
      if (errno != ENODATA) result.Error = errno;
      result.Value.clear();
      return result;
    }
    result.Value.resize(static_cast<std::size_t>(got));
    result.Present = true;
    return result;
  }
  result.Error = ERANGE;
  result.Value.clear();
  return result;
}

int SetAttribute(int fd, const std::string& name, std::string_view value) {
  return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int RemoveAttribute(int fd, const std::string& name) {
  if (::fremovexattr(fd, name.c_str()) == 0 || errno == ENODATA) return 0;
  return errno;
}

int CopyUserAttributes(int from, int to) {
  const TAttributeNames names = ListAttributes(from);
  if (names.Error != 0) return LacksUserAttributes(names.Error) ? 0 : names.Error;
  for (const std::string& name : names.Names) {
    if (name.compare(0, kUserPrefix.size(), kUserPrefix) != 0) continue;
    const TAttributeValue value = GetAttribute(from, name);
    if (value.Error != 0) return value.Error;
    if (!value.Present) continue;  // removed meanwhile
    if (const int error = SetAttribute(to, name, value.Value); error != 0) return error;
  }
  return 0;
}

bool LacksUserAttributes(int error) {
  return error == ENOTSUP || error == ENOSYS;
}

EWriteRefused AttributeRefusal(int error, std::string_view operation) {
  std::string detail(operation);
  detail += ": ";
  detail += SysErrorMessage(error);
  if (LacksUserAttributes(error)) {
    return EWriteRefused(507, "The file system here does not store properties", std::move(detail));
  }
  if (error == ENOSPC || error == EDQUOT || error == E2BIG) {
    return EWriteRefused(507, "No room for the properties on the server", std::move(detail));
  }
  return SystemRefusal(error, operation);
}

}  // namespace httpserver
