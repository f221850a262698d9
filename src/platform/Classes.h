// Ordered text lists and byte streams used across the engine.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

/// Ordered list of text lines: duplicates allowed, never sorted, name=value access with
/// names compared without regard to letter case.
class TStringList {
 public:
  TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;
  TStringList(TStringList&&) noexcept = default;
  TStringList& operator=(TStringList&&) noexcept = default;
  virtual ~TStringList() = default;

  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  /// The line at `index`; raises EListError outside the list.
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  /// Appends a line and returns its index.
  int Add(std::string line);
  void Insert(int index, std::string line);
  /// Replaces the line at `index`.
  void Put(int index, std::string line);
  void Delete(int index);
  void Clear() { lines_.clear(); }
  /// Makes room for `count` lines without moving them again.
  void Reserve(std::size_t count) { lines_.reserve(count); }
  /// Copies every line of `source`.
  void Assign(const TStringList& source) { lines_ = source.lines_; }
  /// Appends every line of `source`.
  void AddStrings(const TStringList& source);

  /// Every line followed by CR LF.
  std::string Text() const;
  /// Clears the list and adds one line per piece between line ends (CR LF, lone CR or lone LF).
  void SetText(std::string_view text);

  /// First line equal to `text` without regard to letter case, or -1.
  int IndexOf(std::string_view text) const;

  /// Name=value access: the name is the text before the first "=".
  std::string Names(int index) const;
  /// The text after the first "=" of the line at `index` (empty when it has none).
  std::string ValueFromIndex(int index) const;
  /// First line whose name equals `name` without regard to case, or -1.
  int IndexOfName(std::string_view name) const;
  /// The value of the first line named `name`; empty when there is none.
  std::string Values(std::string_view name) const;
  /// Replaces the first line named `name` with name=value, appends one, or removes it for an empty value.
  void SetValues(std::string_view name, std::string_view value);

  const std::vector<std::string>& Lines() const { return lines_; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

 private:
  void CheckIndex(int index, bool allowEnd) const;
  std::vector<std::string> lines_;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

/// A positioned byte stream.
class TStream {
 public:
  virtual ~TStream() = default;
  /// Reads up to `count` bytes at the position; returns the number read (0 at the end).
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  /// Writes `count` bytes at the position; returns the number written.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  /// Moves the position and returns the new one.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t size) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  /// Reads exactly `count` bytes or raises EStreamError.
  void ReadBuffer(void* buffer, std::int64_t count);
  /// Writes exactly `count` bytes or raises EStreamError.
  void WriteBuffer(const void* buffer, std::int64_t count);
  void WriteString(std::string_view text) {
    WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
  }
  /// Copies `count` bytes from `source` (0 = all of it from its start); returns the bytes copied.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

/// A stream held in memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view contents);
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t size) override;
  void Clear();
  const std::string& DataString() const { return data_; }

 private:
  std::string data_;
  std::int64_t position_ = 0;
};

/// A descriptor that several streams read at once, each at its own position; closed when the last
/// holder lets go.
class TSharedDescriptor {
 public:
  explicit TSharedDescriptor(int fd) : fd_(fd) {}
  ~TSharedDescriptor();
  TSharedDescriptor(const TSharedDescriptor&) = delete;
  TSharedDescriptor& operator=(const TSharedDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  const int fd_;
};

/// A file opened through a POSIX descriptor; closed on destruction. A stream opened for reading
/// reads at its own position (pread), so it never moves the descriptor's offset and may share the
/// descriptor with other streams.
class TFileStream : public TStream {
 public:
  enum class Mode {
    ReadDenyWrite,  // read only (Linux has no mandatory sharing modes to deny writers with)
    Create,         // create or truncate for writing
  };
  /// Opens `fileName`; raises EFOpenError ("Cannot open file \"%s\". %s") on failure, also for a
  /// folder.
  TFileStream(const std::string& fileName, Mode mode);
  /// Opens `fileName` for reading whatever it is (a folder too, see OpenedDirectory); nullptr with
  /// the system's error code in `error` when it cannot be opened.
  static std::unique_ptr<TFileStream> OpenForReading(const std::string& fileName, int& error);
  /// Only OpenForReading can make this key: the stream below takes over a descriptor it opened.
  class TOpenedKey {
    friend class TFileStream;
    TOpenedKey() = default;
  };
  TFileStream(TOpenedKey, std::string fileName, int fd);
  /// Reads the file that `descriptor` holds open, as `facts` (its fstat) describe it.
  static std::unique_ptr<TFileStream> ReadShared(std::string fileName,
                                                 std::shared_ptr<const TSharedDescriptor> descriptor,
                                                 const struct stat& facts);
  TFileStream(TOpenedKey, std::string fileName, std::shared_ptr<const TSharedDescriptor> descriptor,
              const struct stat& facts);
  /// The descriptor of a stream opened for reading, handed to a holder that other streams can share
  /// (ReadShared); this stream goes on reading through it.
  std::shared_ptr<const TSharedDescriptor> ShareDescriptor();
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;
  int Handle() const { return fd_; }
  const std::string& FileName() const { return fileName_; }
  /// What the file was when it was opened (one look serves all): a regular file, its size, its
  /// identity (device and inode) and its modification time in nanoseconds since 1970.
  bool OpenedRegular() const { return openedRegular_; }
  bool OpenedDirectory() const { return openedDirectory_; }
  std::int64_t OpenedSize() const { return openedSize_; }
  std::uint64_t OpenedDevice() const { return openedDevice_; }
  std::uint64_t OpenedInode() const { return openedInode_; }
  std::int64_t OpenedModifiedNanoseconds() const { return openedModified_; }
  /// The modification time of `info` in nanoseconds since 1970.
  static std::int64_t ModifiedNanoseconds(const struct stat& info);

 private:
  void TakeFacts();
  void TakeFacts(const struct stat& info);

  int fd_ = -1;
  std::shared_ptr<const TSharedDescriptor> shared_;  // holds fd_ open when it is shared
  std::string fileName_;
  std::int64_t position_ = 0;
  bool reading_ = false;  // opened for reading: reads and seeks at position_ only
  bool openedRegular_ = false;
  bool openedDirectory_ = false;
  std::int64_t openedSize_ = 0;
  std::uint64_t openedDevice_ = 0;
  std::uint64_t openedInode_ = 0;
  std::int64_t openedModified_ = 0;
};

/// Makes `folder` and its missing parents with `mode`; a folder that exists is left as it is. 0 when
/// the folder exists afterwards, else the system's error number; `made` (when given) tells whether
/// `folder` itself was made.
int MakeFolders(const std::string& folder, mode_t mode, bool* made = nullptr);

/// Makes `fileName` as a new file (never over an existing name, nor through a link) with exactly
/// `mode` and `contents`. 0 when done, else the system's error number (EEXIST: the name exists); a
/// file that was made but could not be written whole is removed again.
int WriteNewFile(const std::string& fileName, std::string_view contents, mode_t mode);

}  // namespace httpserver
