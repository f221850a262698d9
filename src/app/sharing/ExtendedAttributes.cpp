/*
 * Lists, reads, sets, removes and copies extended attributes through descriptors, answering errno
 * values instead of throwing. ListWith and GetWith hold the size-then-read loops, and each caller
 * passes in the system call to make. The functions that take a folder first try the kernel's calls
 * beside a folder descriptor and, once one has answered ENOSYS, open the entry instead; that
 * answer is kept in a flag shared by the whole process. AttributeRefusal turns such an errno into
 * an EWriteRefused for a caller to raise.
 */
#include "app/sharing/ExtendedAttributes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace httpserver {

namespace {

constexpr std::string_view kUserPrefix = "user.";
// A list or value that grew between the size query and the read is asked for again, a few times.
constexpr int kGrowthRetries = 4;
// Most files hold a few short attributes or none: a list this long is read in one call.
constexpr std::size_t kFirstListBytes = 1024;

// The attribute calls beside a folder descriptor (Linux 6.13), numbered alike on these machines.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv)
constexpr long kGetXattrAt = 464;
constexpr long kListXattrAt = 465;
#else
// With -1 the flag below starts true, so these numbers never reach syscall.
constexpr long kGetXattrAt = -1;
constexpr long kListXattrAt = -1;
#endif
// Set once a kernel has answered that it lacks them.
std::atomic<bool> attributeCallsAtMissing{kListXattrAt < 0};

struct TXattrArgs {
  // A buffer address, 64 bits wide even in a 32-bit process; alignas keeps the 16-byte layout the
  // same where a 64-bit integer would otherwise align to 4.
  alignas(8) std::uint64_t Value;
  std::uint32_t Size;
  std::uint32_t Flags;
};

// `list(buffer, size)` behaves as listxattr(2).
template <typename TList>
TAttributeNames ListWith(const TList& list) {
  TAttributeNames result;
  std::string buffer;
  char first[kFirstListBytes];
  // One call suffices when the list fits in 1024 bytes; ERANGE means it does not, and only then is
  // the size asked for.
  ssize_t got = list(first, sizeof first);
  if (got >= 0) {
    buffer.assign(first, static_cast<std::size_t>(got));
  } else if (errno != ERANGE) {
    result.Error = errno;
    return result;
  } else {
    for (int attempt = 0;; ++attempt) {
      if (attempt == kGrowthRetries) {
        result.Error = ERANGE;
        return result;
      }
      // A null buffer of size 0 asks for the length alone. The list may grow before the next call,
      // which then fails with ERANGE and starts another round.
      const ssize_t size = list(nullptr, 0);
      if (size < 0) {
        result.Error = errno;
        return result;
      }
      buffer.resize(static_cast<std::size_t>(size));
      got = size == 0 ? 0 : list(buffer.data(), buffer.size());
      if (got < 0 && errno == ERANGE) continue;
      if (got < 0) {
        result.Error = errno;
        return result;
      }
      buffer.resize(static_cast<std::size_t>(got));
      break;
    }
  }
  // The names lie end to end, each closed by a NUL: for user.a and user.b the 14 bytes are cut at
  // 6 and 13, and start moves from 0 to 7 to 14.
  for (std::size_t start = 0; start < buffer.size();) {
    const std::size_t end = buffer.find('\0', start);
    const std::size_t stop = end == std::string::npos ? buffer.size() : end;
    if (stop > start) result.Names.emplace_back(buffer, start, stop - start);
    start = stop + 1;
  }
  return result;
}

// `get(buffer, size)` behaves as getxattr(2).
template <typename TGet>
TAttributeValue GetWith(const TGet& get) {
  TAttributeValue result;
  for (int attempt = 0; attempt < kGrowthRetries; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      // ENODATA is an answer, not a failure: Present stays false and Error 0.
      if (errno != ENODATA) result.Error = errno;
      return result;
    }
    result.Value.resize(static_cast<std::size_t>(size));
    // An empty value needs no second call, since one with size 0 would only ask for the length
    // again; it still counts as present.
    const ssize_t got = size == 0 ? 0 : get(result.Value.data(), result.Value.size());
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

// Whether the kernel took an attribute call beside a folder: false (and remembered) when it lacks it.
bool CallAtTaken(ssize_t answer) {
  // Any other errno is the caller's answer and no reason to fall back. Relaxed order suffices: a
  // thread that misses the store just gets ENOSYS itself.
  if (answer >= 0 || errno != ENOSYS) return true;
  attributeCallsAtMissing.store(true, std::memory_order_relaxed);
  return false;
}

// The entry opened for an attribute call where the kernel lacks the calls beside a folder.
struct TOpenedEntry {
  // Declared before Error, whose initializer reads Fd and the errno openat left; members are
  // initialized in this order.
  int Fd = -1;
  int Error = 0;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  explicit TOpenedEntry(int folder, const std::string& name)
      : Fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)),
        Error(Fd < 0 ? errno : 0) {}
  ~TOpenedEntry() {
    if (Fd >= 0) ::close(Fd);
  }
  TOpenedEntry(const TOpenedEntry&) = delete;
  TOpenedEntry& operator=(const TOpenedEntry&) = delete;
  // A link (O_NOFOLLOW refused it) holds no user attributes.
  bool IsLink() const { return Error == ELOOP; }
};

}  // namespace

TAttributeNames ListAttributes(int fd) {
  return ListWith([fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); });
}

TAttributeValue GetAttribute(int fd, const std::string& name) {
  return GetWith([&](char* buffer, std::size_t size) { return ::fgetxattr(fd, name.c_str(), buffer, size); });
}

TAttributeNames ListAttributesAt(int folder, const std::string& name) {
  if (!attributeCallsAtMissing.load(std::memory_order_relaxed)) {
    bool taken = true;
    TAttributeNames names = ListWith([&](char* buffer, std::size_t size) {
      const auto answer = static_cast<ssize_t>(
          ::syscall(kListXattrAt, folder, name.c_str(), AT_SYMLINK_NOFOLLOW, buffer, size));
      taken = taken && CallAtTaken(answer);
      return answer;
    });
    // When the call was missing, names holds only ENOSYS and is dropped for the opened entry
    // below.
    if (taken) return names;
  }
  const TOpenedEntry entry(folder, name);
  if (entry.IsLink()) return {};
  if (entry.Fd < 0) return {{}, entry.Error};
  return ListAttributes(entry.Fd);
}

TAttributeValue GetAttributeAt(int folder, const std::string& name, const std::string& attribute) {
  if (!attributeCallsAtMissing.load(std::memory_order_relaxed)) {
    bool taken = true;
    TAttributeValue value = GetWith([&](char* buffer, std::size_t size) {
      TXattrArgs args{reinterpret_cast<std::uintptr_t>(buffer), static_cast<std::uint32_t>(size), 0};
      const auto answer = static_cast<ssize_t>(::syscall(
          kGetXattrAt, folder, name.c_str(), AT_SYMLINK_NOFOLLOW, attribute.c_str(), &args, sizeof args));
      taken = taken && CallAtTaken(answer);
      return answer;
    });
    if (taken) return value;
  }
  const TOpenedEntry entry(folder, name);
  if (entry.IsLink()) return {};
  if (entry.Fd < 0) return {false, {}, entry.Error};
  return GetAttribute(entry.Fd, attribute);
}

int SetAttribute(int fd, const std::string& name, std::string_view value) {
  return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int RemoveAttribute(int fd, const std::string& name) {
  if (::fremovexattr(fd, name.c_str()) == 0 || errno == ENODATA) return 0;
  return errno;
}

// Stops at the first failure, leaving on `to` what was set before it. Lack of support is forgiven
// on the source alone; the same errno from setting on `to` is returned.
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
