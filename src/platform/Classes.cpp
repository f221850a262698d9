/*
 * Provides a list of text lines with name=value lookup, byte streams over memory and files, and
 * helpers that make folders and new files. The base stream builds exact-count transfers and
 * copying on the Read and Write of the derived streams, and raises when they fall short. A file
 * stream opened for reading keeps its position in the object, which lets several streams share one
 * descriptor. OpenForReading and the two helpers hand back errno values instead of raising.
 */
#include "platform/Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/SysUtils.h"

namespace httpserver {

// With three lines, indices 0 to 2 pass; allowEnd also admits 3, the place after the last line,
// which Insert needs to append.
void TStringList::CheckIndex(int index, bool allowEnd) const {
  const int limit = allowEnd ? Count() + 1 : Count();
  if (index < 0 || index >= limit) throw EListError(Format("List index out of bounds (%d)", index));
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index, false);
  return lines_[static_cast<std::size_t>(index)];
}

int TStringList::Add(std::string line) {
  lines_.push_back(std::move(line));
  return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
  CheckIndex(index, true);
  lines_.insert(lines_.begin() + index, std::move(line));
}

void TStringList::Put(int index, std::string line) {
  CheckIndex(index, false);
  lines_[static_cast<std::size_t>(index)] = std::move(line);
}

void TStringList::Delete(int index) {
  CheckIndex(index, false);
  lines_.erase(lines_.begin() + index);
}

void TStringList::AddStrings(const TStringList& source) {
  lines_.insert(lines_.end(), source.lines_.begin(), source.lines_.end());
}

std::string TStringList::Text() const {
  std::size_t size = 0;
  for (const auto& line : lines_) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// CR LF, a lone CR and a lone LF each end a line, and a break at the very end adds no empty line:
// "a\r\nb\n\nc\n" gives a, b, an empty line and c. The list is cleared first, so the text must not
// view its lines.
void TStringList::SetText(std::string_view text) {
  lines_.clear();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines_.emplace_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  if (start < text.size()) lines_.emplace_back(text.substr(start));
}

int TStringList::IndexOf(std::string_view text) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(lines_[static_cast<std::size_t>(i)], text)) return i;
  }
  return -1;
}

// Splits at the first '=', as ValueFromIndex does: "a=b=c" has the name a and the value b=c. A
// line without '=' gives an empty string for both.
std::string TStringList::Names(int index) const {
  const std::string& line = Strings(index);
  const auto eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& line = Strings(index);
  const auto eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = lines_[static_cast<std::size_t>(i)];
    const auto eq = line.find('=');
    if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), name)) return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  const int index = IndexOfName(name);
  return index < 0 ? std::string() : ValueFromIndex(index);
}

// An empty value deletes the first line of that name; a later duplicate then becomes the one
// found.
void TStringList::SetValues(std::string_view name, std::string_view value) {
  const int index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  // Built before the list changes, so name and value may be views into the very line that Put
  // replaces.
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append("=").append(value);
  if (index < 0) {
    Add(std::move(line));
  } else {
    Put(index, std::move(line));
  }
}

// ---------------------------------------------------------------------------------------------

std::int64_t TStream::Size() {
  const std::int64_t position = Position();
  const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

// Read may deliver less than asked, so it is repeated: 100 bytes may come as 60 and then 40.
// Ending early raises, with the buffer partly filled.
void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  auto* bytes = static_cast<char*>(buffer);
  while (count > 0) {
    const std::int64_t n = Read(bytes, count);
    if (n <= 0) throw EStreamError("Stream read error");
    bytes += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  while (count > 0) {
    const std::int64_t n = Write(bytes, count);
    if (n <= 0) throw EStreamError("Stream write error");
    bytes += n;
    count -= n;
  }
}

// A count of 0 means the whole source from its beginning; a positive one starts at the source's
// current position. 150000 bytes go in chunks of 65536, 65536 and 18928. If the source ends early,
// chunks already written stay.
std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::int64_t copied = 0;
  char buffer[65536];
  while (copied < count) {
    const std::int64_t chunk = std::min<std::int64_t>(count - copied, sizeof buffer);
    source.ReadBuffer(buffer, chunk);
    WriteBuffer(buffer, chunk);
    copied += chunk;
  }
  return copied;
}

TMemoryStream::TMemoryStream(std::string_view contents) : data_(contents) {}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0 || position_ >= Size()) return 0;
  const std::int64_t n = std::min(count, Size() - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

// Writing past the end first fills the gap with zeros: 3 bytes at position 10 of a 4-byte stream
// make it 13 bytes long, with zeros at 4 to 9.
std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = position_ + count;
  if (end > Size()) data_.resize(static_cast<std::size_t>(end));
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

// A target before the start is clamped to 0; one past the end is kept, and Read there answers 0.
std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = Size();
  position_ = std::max<std::int64_t>(0, base + offset);
  return position_;
}

void TMemoryStream::SetSize(std::int64_t size) {
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size)));
  position_ = std::min(position_, Size());
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

TSharedDescriptor::~TSharedDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

TFileStream::TFileStream(const std::string& fileName, Mode mode)
    : fileName_(fileName), reading_(mode == Mode::ReadDenyWrite) {
  // c_str() would end at an embedded NUL and name another file, so such a name is refused before
  // open.
  if (fileName.find('\0') != std::string::npos) RaiseFileOpenError(fileName, EINVAL);
  if (mode == Mode::ReadDenyWrite) {
    fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    fd_ = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd_ < 0) RaiseFileOpenError(fileName, errno);
  TakeFacts();
  // Opening a folder read-only succeeds on POSIX systems, so it is refused here. The destructor
  // does not run for a constructor that throws, hence the close by hand.
  if (openedDirectory_) {
    ::close(fd_);
    fd_ = -1;
    RaiseFileOpenError(fileName, EISDIR);
  }
}

TFileStream::TFileStream(TOpenedKey /*key*/, std::string fileName, int fd)
    : fd_(fd), fileName_(std::move(fileName)), reading_(true) {
  TakeFacts();
}

TFileStream::TFileStream(TOpenedKey /*key*/, std::string fileName,
                         std::shared_ptr<const TSharedDescriptor> descriptor, const struct stat& facts)
    : fd_(descriptor->Get()), shared_(std::move(descriptor)), fileName_(std::move(fileName)), reading_(true) {
  TakeFacts(facts);
}

std::unique_ptr<TFileStream> TFileStream::ReadShared(std::string fileName,
                                                     std::shared_ptr<const TSharedDescriptor> descriptor,
                                                     const struct stat& facts) {
  return std::make_unique<TFileStream>(TOpenedKey{}, std::move(fileName), std::move(descriptor), facts);
}

// Unlike the constructor, this does not refuse a folder; TakeFacts records the kind of whatever
// was opened.
std::unique_ptr<TFileStream> TFileStream::OpenForReading(const std::string& fileName, int& error) {
  error = 0;
  if (fileName.find('\0') != std::string::npos) {
    error = EINVAL;
    return nullptr;
  }
  // Not blocking: opening a pipe that lies in the way must not wait for a writer; the flag does
  // nothing to reads of regular files.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return std::make_unique<TFileStream>(TOpenedKey{}, fileName, fd);
}

void TFileStream::TakeFacts() {
  struct stat info {};
  if (::fstat(fd_, &info) == 0) TakeFacts(info);
}

// From here on the shared object owns the descriptor, and its last holder closes it. Later calls
// hand out the same object, since a second owner would close the number twice.
std::shared_ptr<const TSharedDescriptor> TFileStream::ShareDescriptor() {
  if (!shared_) shared_ = std::make_shared<const TSharedDescriptor>(fd_);
  return shared_;
}

std::int64_t TFileStream::ModifiedNanoseconds(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

void TFileStream::TakeFacts(const struct stat& info) {
  openedRegular_ = S_ISREG(info.st_mode);
  openedDirectory_ = S_ISDIR(info.st_mode);
  openedSize_ = static_cast<std::int64_t>(info.st_size);
  openedDevice_ = static_cast<std::uint64_t>(info.st_dev);
  openedInode_ = static_cast<std::uint64_t>(info.st_ino);
  openedModified_ = ModifiedNanoseconds(info);
}

TFileStream::~TFileStream() {
  if (fd_ >= 0 && !shared_) ::close(fd_);
}

// A reading stream passes its own position to pread, so streams sharing a descriptor do not
// disturb each other. A call interrupted by a signal is repeated; other errors answer 0, like the
// end of the file.
std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
  for (;;) {
    const ssize_t n = reading_ ? ::pread(fd_, buffer, static_cast<std::size_t>(count), position_)
                               : ::read(fd_, buffer, static_cast<std::size_t>(count));
    if (n >= 0) {
      position_ += n;
      return n;
    }
    if (errno != EINTR) return 0;
  }
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
  for (;;) {
    const ssize_t n = ::write(fd_, buffer, static_cast<std::size_t>(count));
    if (n >= 0) {
      position_ += n;
      return n;
    }
    if (errno != EINTR) return 0;
  }
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // The position is kept here as well: asking for it, or moving to where it already is, costs no
  // system call.
  if (origin == TSeekOrigin::soCurrent && offset == 0) return position_;
  if (origin == TSeekOrigin::soBeginning && offset == position_) return position_;
  // Reading moves only the number kept here. A target before the start answers -1 and leaves the
  // position; one past the end is accepted, and reads there give 0.
  if (reading_) {
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent) base = position_;
    if (origin == TSeekOrigin::soEnd) base = Size();
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
  }
  int whence = SEEK_SET;
  if (origin == TSeekOrigin::soCurrent) whence = SEEK_CUR;
  if (origin == TSeekOrigin::soEnd) whence = SEEK_END;
  const off_t moved = ::lseek(fd_, offset, whence);
  if (moved >= 0) position_ = moved;
  return moved;
}

std::int64_t TFileStream::Size() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return 0;
  return info.st_size;
}

void TFileStream::SetSize(std::int64_t size) {
  if (::ftruncate(fd_, size) != 0) throw EStreamError(SysErrorMessage(errno));
}

// Makes missing parents first, by recursion: for a/b/c with only a present, a/b is made and then
// a/b/c. An existing non-folder gives ENOTDIR. The flag speaks of the last folder alone, not of
// its parents.
int MakeFolders(const std::string& folder, mode_t mode, bool* made) {
  if (made != nullptr) *made = false;
  if (folder.empty()) return 0;  // the current folder
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  // The root is its own parent, so the comparison ends the recursion there.
  if (!parent.empty() && parent != folder) {
    if (const int error = MakeFolders(parent, mode); error != 0) return error;
  }
  if (::mkdir(folder.c_str(), mode) == 0) {
    if (made != nullptr) *made = true;
    return 0;
  }
  // Made meanwhile by someone else: there all the same.
  const int error = errno;
  return error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : error;
}

int WriteNewFile(const std::string& fileName, std::string_view contents, mode_t mode) {
  // O_EXCL fails when the name exists, even as a symbolic link, and the return comes before the
  // unlink below, so a file that was there is left alone.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The mode given to open is narrowed by the umask: set it exactly.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    // A short write goes on from where it stopped, and an interrupted one is tried again; a write
    // of 0 bytes becomes EIO, so the loop cannot spin.
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      error = n == 0 ? EIO : errno;
    }
  }
  // close can report a late write error, so it counts too, but an earlier error is kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(fileName.c_str());
  return error;
}

}  // namespace httpserver
