#include "app/sharing/PendingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2

#include "app/sharing/FreeSpace.h"
#include "app/sharing/SiteNames.h"
#include "app/sharing/SiteWriter.h"
#include "platform/Random.h"

namespace httpserver {

namespace {

// How often a long upload looks at the free space again, so that uploads running side by side, or
// anything else filling the disk, are noticed before the floor is passed.
constexpr std::int64_t kLookEvery = 4LL * 1024 * 1024;
// "name", then "name (1)" to "name (999)".
constexpr int kFreeNameAttempts = 1000;
// Random hidden names collide only by accident; a few tries are plenty.
constexpr int kHiddenNameAttempts = 16;
// One write(2) takes at most this much; Linux moves at most about 2 GiB per call anyway.
constexpr std::int64_t kLargestWrite = 1LL << 30;

std::string HiddenTemporaryName() {
  return ".upload-" + SecureRandomText("abcdefghijklmnopqrstuvwxyz0123456789", 16) + ".part";
}

// The file systems without O_TMPFILE answer one of these (EISDIR from kernels that predate it).
bool LacksUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

TPendingFile::TPendingFile(TKey, const TSiteWriter& writer, TOpenFolder folder, std::string name,
                           TCreateMode mode)
    : writer_(writer),
      folder_(std::move(folder)),
      name_(std::move(name)),
      mode_(mode),
      maxSize_(writer.Settings().MaxUploadSize),
      minFreeSpace_(writer.Settings().MinFreeSpace) {
  try {
    Create();
    LookAtFreeSpace();
  } catch (...) {
    Drop();
    throw;
  }
}

TPendingFile::~TPendingFile() {
  if (!committed_) Drop();
}

void TPendingFile::Create() {
  const int folder = folder_.Descriptor.Get();
  if (writer_.Settings().UnnamedFiles) {
    file_.Reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (file_.Valid()) return;
    if (!LacksUnnamedFiles(errno)) throw SystemRefusal(errno, "openat(O_TMPFILE)");
  }
  for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    std::string hidden = HiddenTemporaryName();
    file_.Reset(::openat(folder, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file_.Valid()) {
      hiddenName_ = std::move(hidden);
      return;
    }
    if (errno != EEXIST) throw SystemRefusal(errno, "openat(O_EXCL)");
  }
  throw EWriteRefused(500, "No temporary name was free", "every random hidden name was taken");
}

void TPendingFile::LookAtFreeSpace() {
  room_ = SpaceLeftOn(file_.Get(), minFreeSpace_);
  sinceLook_ = 0;
  lookBudget_ = std::min(room_, kLookEvery);
}

std::int64_t TPendingFile::Read(void* /*buffer*/, std::int64_t /*count*/) {
  return 0;
}

std::int64_t TPendingFile::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  if (!file_.Valid()) ThrowClosed();
  try {
    if (maxSize_ > 0 && count > maxSize_ - written_) {
      throw EWriteRefused(413, "The file is larger than the server takes");
    }
    if (count > lookBudget_ - sinceLook_) {
      LookAtFreeSpace();
      if (count > room_) throw EWriteRefused(507, "Not enough free space on the server");
    }
    WriteAll(static_cast<const char*>(buffer), count);
  } catch (const EWriteRefused& refusal) {
    DropFor(refusal);
    throw;
  }
  written_ += count;
  sinceLook_ += count;
  return count;
}

void TPendingFile::WriteAll(const char* bytes, std::int64_t count) {
  while (count > 0) {
    const ssize_t n = ::write(file_.Get(), bytes, static_cast<std::size_t>(std::min(count, kLargestWrite)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemRefusal(errno, "write");
    }
    bytes += n;
    count -= n;
  }
}

std::int64_t TPendingFile::Seek(std::int64_t offset, TSeekOrigin origin) {
  const bool staysPut = (origin == TSeekOrigin::soCurrent && offset == 0) ||
                        (origin == TSeekOrigin::soEnd && offset == 0) ||
                        (origin == TSeekOrigin::soBeginning && offset == written_);
  if (!staysPut) throw EStreamError("A file being received is only written at its end");
  return written_;
}

void TPendingFile::SetSize(std::int64_t size) {
  if (size < written_) throw EStreamError("A file being received cannot be shortened");
}

std::string TPendingFile::Commit() {
  if (!file_.Valid()) ThrowClosed();
  try {
    std::string stored = JoinRelative(folder_.RelativePath, Store());
    committed_ = true;
    file_.Reset();
    return stored;
  } catch (const EWriteRefused& refusal) {
    DropFor(refusal);
    throw;
  }
}

std::string TPendingFile::Store() {
  switch (mode_) {
    case TCreateMode::New:
      if (const int error = PlaceAs(name_); error != 0) {
        if (error == EEXIST) throw EWriteRefused(412, "The name exists already");
        throw SystemRefusal(error, "link");
      }
      return name_;
    case TCreateMode::FreeName:
      return StoreUnderFreeName();
    case TCreateMode::Replace:
      break;
  }
  // First as a new name, which also tells whether anything was replaced.
  const int error = PlaceAs(name_);
  if (error == 0) return name_;
  if (error != EEXIST) throw SystemRefusal(error, "link");
  ReplaceWith(hiddenName_.empty() ? LinkUnderHiddenName() : hiddenName_);
  return name_;
}

std::string TPendingFile::StoreUnderFreeName() {
  for (int number = 0; number < kFreeNameAttempts; ++number) {
    const std::string candidate = number == 0 ? name_ : NumberedName(name_, number);
    if (!NameProblem(candidate).empty() || writer_.IsProtectedIn(folder_, candidate)) continue;
    const int error = PlaceAs(candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) throw SystemRefusal(error, "link");
  }
  throw EWriteRefused(409, "No free name was found");
}

int TPendingFile::PlaceAs(const std::string& name) {
  return hiddenName_.empty() ? LinkUnnamedAs(name) : MoveHiddenTo(name);
}

int TPendingFile::LinkUnnamedAs(const std::string& name) const {
  // Through /proc the link needs no capability; linkat never replaces a name, so EEXIST is the
  // no-replace rule, and it never follows a link at the new name.
  const std::string self = "/proc/self/fd/" + std::to_string(file_.Get());
  if (::linkat(AT_FDCWD, self.c_str(), folder_.Descriptor.Get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  const int error = errno;
  if (error == EEXIST) return error;
  // Without /proc: by the descriptor itself, which needs CAP_DAC_READ_SEARCH.
  if (::linkat(file_.Get(), "", folder_.Descriptor.Get(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return error == ENOENT && errno != ENOENT ? errno : error;
}

int TPendingFile::MoveHiddenTo(const std::string& name) {
  const int folder = folder_.Descriptor.Get();
  if (::renameat2(folder, hiddenName_.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (::linkat(folder, hiddenName_.c_str(), folder, name.c_str(), 0) != 0) return errno;
    ::unlinkat(folder, hiddenName_.c_str(), 0);
  }
  hiddenName_.clear();
  return 0;
}

std::string TPendingFile::LinkUnderHiddenName() const {
  for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    std::string hidden = HiddenTemporaryName();
    const int error = LinkUnnamedAs(hidden);
    if (error == 0) return hidden;
    if (error != EEXIST) throw SystemRefusal(error, "link");
  }
  throw EWriteRefused(500, "No temporary name was free", "every random hidden name was taken");
}

void TPendingFile::ReplaceWith(const std::string& temporaryName) {
  const int folder = folder_.Descriptor.Get();
  if (::renameat(folder, temporaryName.c_str(), folder, name_.c_str()) != 0) {
    const int error = errno;
    // The fallback's own hidden name goes with Drop; a link made here for the rename goes now.
    if (temporaryName != hiddenName_) ::unlinkat(folder, temporaryName.c_str(), 0);
    throw SystemRefusal(error, "renameat");
  }
  if (temporaryName == hiddenName_) hiddenName_.clear();
  replaced_ = true;
}

void TPendingFile::DropFor(const EWriteRefused& refusal) {
  refusedStatus_ = refusal.Status();
  refusedReason_ = refusal.Message();
  Drop();
}

void TPendingFile::Drop() {
  file_.Reset();
  if (!hiddenName_.empty()) {
    ::unlinkat(folder_.Descriptor.Get(), hiddenName_.c_str(), 0);
    hiddenName_.clear();
  }
}

void TPendingFile::ThrowClosed() const {
  if (refusedStatus_ != 0) throw EWriteRefused(refusedStatus_, refusedReason_);
  throw EWriteRefused(500, "The file was stored already");
}

}  // namespace httpserver
