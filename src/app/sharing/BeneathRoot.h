// Opening names below a folder descriptor so that no path, link or race leads out of it.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

/// Owns one file descriptor and closes it when destroyed.
class TDescriptor {
 public:
  TDescriptor() = default;
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(TDescriptor&& other) noexcept : fd_(other.Release()) {}
  TDescriptor& operator=(TDescriptor&& other) noexcept;
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// How names are resolved below the root.
enum class TBeneathMethod {
  /// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: links are followed while they stay below
  /// the root; one that leads out fails with EXDEV, whatever races the file system sees meanwhile.
  Kernel,
  /// For kernels without openat2: one segment at a time with O_NOFOLLOW, so every link is refused
  /// (ELOOP), also those that stay inside. Segments are checked names, never "." or "..", so the walk
  /// cannot climb out.
  Walk,
};

/// A folder below the root, held open, with the names it goes by.
struct TOpenFolder {
  TDescriptor Descriptor;    // O_PATH
  std::string RelativePath;  // as asked, from the web root ("" is the root)
  std::string CurrentName;   // absolute, links resolved; "" when it cannot be told
};

/// True when the kernel resolves beneath a descriptor itself (openat2 exists).
bool KernelResolvesBeneath(int root);

/// A descriptor, or the errno of the failed open.
struct TOpened {
  TDescriptor Descriptor;
  int Error = 0;
};

/// Opens `relativePath` below `root` with `flags` (O_CLOEXEC is added). The path is made of checked
/// segments joined by single slashes; "" opens the root itself.
TOpened OpenBeneath(int root, std::string_view relativePath, int flags, TBeneathMethod method);

/// The absolute name the file open under `fd` has now (as /proc/self/fd tells), or "" when it cannot
/// be told. Links on the way are resolved in it, so it names the place a change really lands in.
std::string CurrentNameOf(int fd);

/// The current name of `name` inside the folder whose current name is `folderName`; "" when that is
/// unknown ("").
std::string ChildCurrentName(const std::string& folderName, std::string_view name);

}  // namespace httpserver
