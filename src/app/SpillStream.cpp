#include "app/SpillStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// A piece this long is taken as the start of a long answer.
constexpr std::int64_t kLongPiece = 32 * 1024;

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

TSpillStream::~TSpillStream() {
  if (fd_ >= 0) ::close(fd_);
}

void TSpillStream::Spill() {
  // Unnamed: nothing to remove afterwards, nothing another user can open by name meanwhile.
  fd_ = ::open(TemporaryFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) throw EStreamError("Temporary file could not be made: " + SysErrorMessage(errno));
  WriteGathered();
}

void TSpillStream::WriteToFile(const char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd_, bytes + done, count - done, static_cast<off_t>(written_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EStreamError("Temporary file could not be written: " + SysErrorMessage(errno));
    done += static_cast<std::size_t>(n);
    written_ += n;
  }
}

void TSpillStream::WriteGathered() {
  WriteToFile(memory_.data(), memory_.size());
  memory_.clear();  // the capacity stays for the next bytes
}

std::int64_t TSpillStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const char* bytes = static_cast<const char*>(buffer);
  if (static_cast<std::int64_t>(memory_.size()) + count > threshold_) {
    if (fd_ < 0) {
      Spill();
    } else {
      WriteGathered();
    }
  }
  if (fd_ >= 0 && count >= threshold_) {
    WriteToFile(bytes, static_cast<std::size_t>(count));
  } else {
    // A long answer gets the whole threshold at once instead of copies on every doubling.
    if (count >= kLongPiece && memory_.capacity() < memory_.size() + static_cast<std::size_t>(count))
      memory_.reserve(static_cast<std::size_t>(threshold_));
    memory_.append(bytes, static_cast<std::size_t>(count));
  }
  size_ += count;
  position_ = size_;
  return count;
}

std::int64_t TSpillStream::Read(void* buffer, std::int64_t count) {
  const std::int64_t wanted = std::min(count, size_ - position_);
  if (wanted <= 0) return 0;
  if (fd_ < 0) {
    std::memcpy(buffer, memory_.data() + position_, static_cast<std::size_t>(wanted));
    position_ += wanted;
    return wanted;
  }
  // Reading begins once writing is done: what was gathered goes to the file, and the memory too.
  if (!memory_.empty()) WriteGathered();
  if (memory_.capacity() > static_cast<std::size_t>(kLongPiece)) std::string().swap(memory_);
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, static_cast<std::size_t>(wanted), position_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EStreamError("Temporary file could not be read: " + SysErrorMessage(errno));
    position_ += n;
    return n;
  }
}

std::int64_t TSpillStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = size_;
  position_ = std::clamp<std::int64_t>(base + offset, 0, size_);
  return position_;
}

void TSpillStream::SetSize(std::int64_t size) {
  if (size < size_) throw EStreamError("A spill stream cannot shrink");
}

}  // namespace httpserver
