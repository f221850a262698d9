/*
 * Opens names relative to a root descriptor, either by one openat2 call that leaves the checks to
 * the kernel or by a walk that opens segment after segment. KernelResolvesBeneath tells whether
 * the first way exists, and OpenBeneath takes the method from its caller. Both ways report failure
 * as an errno inside TOpened, so errno has to be read before another system call can change it.
 * The naming functions at the end ask /proc where an open descriptor lies now.
 */
#include "app/sharing/BeneathRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace httpserver {

namespace {

// openat2 answers EAGAIN when a rename elsewhere raced with its check of ".."; asking again is safe.
constexpr int kRaceRetries = 16;

int CallOpenat2(int root, const char* path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // RESOLVE_NO_MAGICLINKS also refuses links such as those in /proc/self/fd, which jump straight
  // to an open file instead of being resolved by name.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = -1;
  for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how));
    // Only EAGAIN is tried again. After the last attempt errno still holds its reason, which the
    // callers read.
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

TOpened Failed(int error) {
  TOpened opened;
  opened.Error = error;
  return opened;
}

// The walk's step refuses a link at `name`: O_DIRECTORY reports it as ENOTDIR, O_PATH opens the link
// itself; both become ELOOP, so that a link reads the same in every place.
int LinkAwareError(int folder, const std::string& name, int error) {
  struct stat info {};
  // fstatat with AT_SYMLINK_NOFOLLOW looks at the name itself, which tells a link from a plain
  // file standing where a folder was expected; the plain file keeps ENOTDIR.
  if (error == ENOTDIR && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return ELOOP;
  }
  return error;
}

TOpened OpenWalking(int root, std::string_view relativePath, int flags) {
  if (relativePath.empty()) {
    TOpened opened;
    opened.Descriptor.Reset(::openat(root, ".", flags | O_CLOEXEC));
    if (!opened.Descriptor.Valid()) opened.Error = errno;
    return opened;
  }
  TDescriptor folder;  // invalid: still at the root
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relativePath.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string segment(relativePath.substr(start, last ? std::string_view::npos : slash - start));
    const int at = folder.Valid() ? folder.Get() : root;
    // Folders on the way are opened with O_PATH, which needs no read permission on them; the
    // caller's flags apply to the last segment alone. For "a/b/c", a and b are steps and c is the
    // target.
    const int stepFlags = last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW;
    TDescriptor next(::openat(at, segment.c_str(), stepFlags | O_CLOEXEC));
    if (!next.Valid()) return Failed(LinkAwareError(at, segment, errno));
    if (last) {
      struct stat info {};
      // O_PATH together with O_NOFOLLOW succeeds on a link and yields the link itself, so the type
      // has to be checked after the open.
      if ((flags & O_PATH) != 0 && ::fstat(next.Get(), &info) == 0 && S_ISLNK(info.st_mode))
        return Failed(ELOOP);
      TOpened opened;
      opened.Descriptor = std::move(next);
      return opened;
    }
    // The move closes the previous folder, which is possible only now that the next one has been
    // opened relative to it. The root is never held in `folder`, so it stays open for the caller.
    folder = std::move(next);
    start = slash + 1;
  }
}

}  // namespace

TDescriptor& TDescriptor::operator=(TDescriptor&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int TDescriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Takes over fd and closes the one held before. fd must not be the one already held, since that is
// closed first.
void TDescriptor::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool KernelResolvesBeneath(int root) {
  TDescriptor probe(CallOpenat2(root, ".", O_PATH | O_DIRECTORY));
  // Only ENOSYS answers false; a probe that fails for another reason still answers true.
  return probe.Valid() || errno != ENOSYS;
}

TOpened OpenBeneath(int root, std::string_view relativePath, int flags, TBeneathMethod method) {
  if (method == TBeneathMethod::Walk) return OpenWalking(root, relativePath, flags);
  // openat2 refuses an empty path with ENOENT, so the root is asked for as ".".
  const std::string path = relativePath.empty() ? std::string(".") : std::string(relativePath);
  TOpened opened;
  opened.Descriptor.Reset(CallOpenat2(root, path.c_str(), flags));
  if (!opened.Descriptor.Valid()) opened.Error = errno;
  return opened;
}

std::string CurrentNameOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminating NUL and cuts long names silently, so a full buffer may be a cut
  // name and counts as unknown. Pipes and sockets read as text like "pipe:[7]", without a leading
  // slash.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string ChildCurrentName(const std::string& folderName, std::string_view name) {
  if (folderName.empty()) return {};
  // The root's own slash is dropped so that "a" in "/" gives "/a" and not "//a".
  std::string child = folderName == "/" ? std::string() : folderName;
  child += '/';
  child += name;
  return child;
}

}  // namespace httpserver
