// One file being received into the shared folder: invisible until it is whole and committed.
#pragma once

#include <cstdint>
#include <string>

#include "app/sharing/BeneathRoot.h"
#include "app/sharing/WriteRefused.h"
#include "platform/Classes.h"

namespace httpserver {

class TSiteWriter;

/// What Commit does when the name is taken.
enum class TCreateMode {
  New,       // the name must not exist at commit: EWriteRefused(412) if it does
  Replace,   // a new file or an atomic replacement of an existing file (rename over it)
  FreeName,  // if the name is taken, the first free "stem (1).ext", "stem (2).ext", ... (see NumberedName;
             // up to "(999)", then 409)
};

/// One file being received: a write-only TStream. Bytes go to an unnamed file in the target folder
/// (O_TMPFILE), or, where the file system lacks it, to a hidden temporary name (".upload-<random>.part",
/// O_EXCL|O_NOFOLLOW); nothing is visible under the final name until Commit. Destroyed without Commit,
/// it leaves nothing behind; so does every refusal (a write past a limit, a failed Commit), after which
/// the file is gone and further calls raise the same refusal. Belongs to one thread; the TSiteWriter
/// that made it must outlive it.
class TPendingFile : public TStream {
 public:
  /// Only TSiteWriter::BeginFile makes pending files.
  class TKey {
    friend class TSiteWriter;
    TKey() = default;
  };
  /// Creates the unnamed (or hidden) file in `folder`; raises EWriteRefused when it cannot.
  TPendingFile(TKey, const TSiteWriter& writer, TOpenFolder folder, std::string name, TCreateMode mode);
  ~TPendingFile() override;
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  /// Nothing to read: answers 0.
  std::int64_t Read(void* buffer, std::int64_t count) override;
  /// Appends all `count` bytes (one write(2) loop) or raises EWriteRefused: 413 past MaxUploadSize,
  /// 507 when the free space would fall below the floor or the disk is full.
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  /// Only answers the position: Seek(0, soCurrent), Seek(0, soEnd) or Seek(p, soBeginning) with p the
  /// bytes written; any other move raises EStreamError.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return written_; }
  /// A no-op for `size` >= the bytes written (the caller announces growth this way); shortening
  /// raises EStreamError.
  void SetSize(std::int64_t size) override;

  std::int64_t BytesWritten() const { return written_; }
  /// Links the file in under its name (New: never replacing; FreeName: the first free name;
  /// Replace: renamed over the old one atomically); answers the relative path it was stored under.
  std::string Commit();
  /// An existing file was replaced by Commit.
  bool Replaced() const { return replaced_; }

 private:
  void Create();
  void LookAtFreeSpace();
  void WriteAll(const char* bytes, std::int64_t count);
  // Records `refusal` for later calls and removes the file.
  void DropFor(const EWriteRefused& refusal);
  void Drop();
  [[noreturn]] void ThrowClosed() const;

  // Each answers 0 or the errno; none ever replaces an existing name.
  int LinkUnnamedAs(const std::string& name) const;
  int MoveHiddenTo(const std::string& name);
  int PlaceAs(const std::string& name);
  std::string LinkUnderHiddenName() const;
  std::string StoreUnderFreeName();
  void ReplaceWith(const std::string& temporaryName);
  std::string Store();

  const TSiteWriter& writer_;
  TOpenFolder folder_;
  std::string name_;
  TCreateMode mode_;
  TDescriptor file_;
  std::string hiddenName_;  // the fallback's temporary name while it exists, else ""
  std::int64_t maxSize_ = 0;
  std::int64_t minFreeSpace_ = -1;
  std::int64_t written_ = 0;
  std::int64_t room_ = 0;        // bytes left above the floor at the last look
  std::int64_t sinceLook_ = 0;   // bytes written since then
  std::int64_t lookBudget_ = 0;  // bytes that may be written before the next look
  bool committed_ = false;
  bool replaced_ = false;
  int refusedStatus_ = 0;
  std::string refusedReason_;
};

}  // namespace httpserver
