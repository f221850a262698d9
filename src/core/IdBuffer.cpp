/*
 * Keeps a connection's bytes in one heap block whose live part starts at readOffset_ and runs for
 * size_ bytes. Reading advances the offset instead of moving data; appending first slides the live
 * bytes back to the start and then enlarges the block if needed. Bytes taken from the front leave
 * through DropHead, which also tells the callback, so the extracting methods copy first and drop
 * last.
 */
#include "core/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/Classes.h"

namespace httpserver {

namespace {

constexpr const char* kTooMuchData = "Too much data in buffer.";
constexpr const char* kNotEnoughData = "Not enough data in buffer.";
constexpr const char* kTerminatorMissing = "Buffer terminator must be specified.";
constexpr const char* kStartInvalid = "Buffer start position is invalid.";

}  // namespace

std::uint8_t TIdBuffer::PeekByte(int index) const {
  if (index < 0 || index >= size_) throw ERangeError("Range check error");
  return store_[readOffset_ + index];
}

// Copies only the live bytes, so the dead ones in front vanish and the offset returns to 0.
// `capacity` must be at least size_; the spare part stays uninitialised.
void TIdBuffer::Reallocate(int capacity) {
  auto store = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(capacity));
  if (size_ > 0) std::memcpy(store.get(), store_.get() + readOffset_, static_cast<std::size_t>(size_));
  store_ = std::move(store);
  capacity_ = capacity;
  readOffset_ = 0;
}

// Room for `count` more bytes after the live ones: the live bytes go to the start of the store
// first, and a store that is still too small grows to Size + count + GrowthChunk.
void TIdBuffer::EnsureSpare(int count) {
  if (static_cast<std::int64_t>(size_) + count > kMaxSize) throw EIdTooMuchDataInBuffer(kTooMuchData);
  CompactFront(false);
  if (capacity_ - size_ < count) {
    // With 100 live bytes, 50 more wanted and a chunk of 2048, the new store has 2198 bytes. The
    // sum is 64-bit because near kMaxSize it would overflow an int.
    const std::int64_t wanted = static_cast<std::int64_t>(size_) + count + growthChunk_;
    Reallocate(static_cast<int>(std::min(wanted, kMaxSize)));
  }
}

void TIdBuffer::AppendBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (static_cast<std::int64_t>(size_) + static_cast<std::int64_t>(bytes.size()) > kMaxSize) {
    throw EIdTooMuchDataInBuffer(kTooMuchData);
  }
  const int count = static_cast<int>(bytes.size());
  if (size_ == 0) {
    // An empty buffer takes the bytes as its whole store.
    store_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(store_.get(), bytes.data(), bytes.size());
    capacity_ = count;
    readOffset_ = 0;
    size_ = count;
    return;
  }
  EnsureSpare(count);
  // EnsureSpare has just set readOffset_ to 0, so the live bytes end at size_.
  std::memcpy(store_.get() + size_, bytes.data(), bytes.size());
  size_ += count;
}

std::span<std::uint8_t> TIdBuffer::BeginAppend(int count) {
  if (count < 0) count = 0;
  EnsureSpare(count);
  // Remembered as the upper bound for EndAppend; Size does not change until then.
  pendingAppend_ = count;
  return {store_.get() + readOffset_ + size_, static_cast<std::size_t>(count)};
}

void TIdBuffer::EndAppend(int count) {
  // A negative count, such as a failed receive's -1, adds nothing, and no more than the room
  // handed out can become live.
  count = std::clamp(count, 0, pendingAppend_);
  pendingAppend_ = 0;
  size_ += count;
}

void TIdBuffer::StoreBytesAt(int index, std::span<const std::uint8_t> bytes) {
  if (index < 0 || index > size_) throw EIdException(kStartInvalid);
  if (bytes.empty()) return;
  const std::int64_t end = static_cast<std::int64_t>(index) + static_cast<std::int64_t>(bytes.size());
  // Writing 5 bytes at index 8 of 10 gives end 13, so room for 3 is requested. This may move the
  // store, so the target address is computed afterwards.
  if (end > size_) EnsureSpare(static_cast<int>(end - size_));
  std::memcpy(store_.get() + readOffset_ + index, bytes.data(), bytes.size());
  if (end > size_) size_ = static_cast<int>(end);
}

void TIdBuffer::DropHead(int count) {
  if (count <= 0) return;
  if (count >= size_) {
    count = size_;
    EmptyBuffer();
  } else {
    readOffset_ += count;
    size_ -= count;
    if (readOffset_ > growthChunk_) CompactFront(true);
  }
  // Runs last, so the callback sees the buffer already updated, and gets the number really
  // removed: dropping 5 of 3 bytes reports 3.
  if (OnConsumed) OnConsumed(*this, count);
}

void TIdBuffer::CompactFront(bool shrink) {
  if (readOffset_ > 0) {
    if (size_ > 0) std::memmove(store_.get(), store_.get() + readOffset_, static_cast<std::size_t>(size_));
    readOffset_ = 0;
  }
  // With 100 live bytes, a capacity of 5000 and a chunk of 2048, the spare 4900 exceeds the chunk
  // and the store shrinks to 2148.
  if (shrink && capacity_ - size_ > growthChunk_) Reallocate(size_ + growthChunk_);
}

void TIdBuffer::EmptyBuffer() {
  store_.reset();
  capacity_ = 0;
  readOffset_ = 0;
  size_ = 0;
}

void TIdBuffer::Swap(TIdBuffer& other) noexcept {
  std::swap(store_, other.store_);
  std::swap(capacity_, other.capacity_);
  std::swap(readOffset_, other.readOffset_);
  std::swap(size_, other.size_);
  std::swap(pendingAppend_, other.pendingAppend_);
}

// A negative index means the front, where all live bytes count; otherwise only those from `index`
// on do. The message still quotes the whole size.
void TIdBuffer::CheckAvailable(int count, int index) const {
  const int available = index < 0 ? size_ : std::max(size_ - index, 0);
  if (count > available) throw EIdNotEnoughDataInBuffer(Format("%s (%d/%d)", kNotEnoughData, count, size_));
}

void TIdBuffer::ExtractBytes(TIdBytes& bytes, int count, int index, bool append) {
  if (count == -1) count = index < 0 ? size_ : std::max(size_ - index, 0);
  if (count < 1) return;
  CheckAvailable(count, index);
  const std::uint8_t* source = store_.get() + readOffset_ + (index < 0 ? 0 : index);
  if (append) {
    bytes.insert(bytes.end(), source, source + count);
  } else {
    // The target only ever grows here: a longer one keeps its tail beyond `count`.
    if (bytes.size() < static_cast<std::size_t>(count)) bytes.resize(static_cast<std::size_t>(count));
    std::memcpy(bytes.data(), source, static_cast<std::size_t>(count));
  }
  if (index < 0) DropHead(count);
}

std::string TIdBuffer::ExtractText(int count) {
  if (count == -1) count = size_;
  if (count < 1) return {};
  CheckAvailable(count, -1);
  std::string text(reinterpret_cast<const char*>(store_.get() + readOffset_),
                   static_cast<std::size_t>(count));
  DropHead(count);
  return text;
}

void TIdBuffer::MoveToStream(TStream& stream, int count, int index) {
  if (count == -1) count = index < 0 ? size_ : std::max(size_ - index, 0);
  if (count < 1) return;
  CheckAvailable(count, index);
  if (index < 0) {
    CompactFront(false);
    stream.WriteBuffer(store_.get(), count);
    // Dropped only after the write, so the bytes stay in the buffer if the stream raises.
    DropHead(count);
  } else {
    stream.WriteBuffer(store_.get() + readOffset_ + index, count);
  }
}

void TIdBuffer::MoveToBuffer(TIdBuffer& destination, int count) {
  if (count == -1) count = size_;
  if (count < 1) return;
  CheckAvailable(count, -1);
  // Raises before anything is dropped here when the destination would grow too large.
  destination.AppendBytes(Bytes().first(static_cast<std::size_t>(count)));
  DropHead(count);
}

int TIdBuffer::FindBytes(std::span<const std::uint8_t> bytes, int start) const {
  // Comes before the argument checks, so an empty buffer answers -1 even for an empty sequence or
  // a bad start.
  if (size_ == 0) return -1;
  if (bytes.empty()) throw EIdException(kTerminatorMissing);
  if (start < 0 || start >= size_) throw EIdException(kStartInvalid);
  const std::uint8_t* first = store_.get() + readOffset_;
  const std::uint8_t* last = first + size_;
  const std::uint8_t* from = first + start;
  if (bytes.size() == 1) {
    const void* hit = std::memchr(from, bytes[0], static_cast<std::size_t>(last - from));
    return hit == nullptr ? -1 : static_cast<int>(static_cast<const std::uint8_t*>(hit) - first);
  }
  // Only a complete match counts, so a sequence cut off at the end of the live bytes gives -1. The
  // answer is relative to the first live byte, not to `start`.
  const std::uint8_t* hit = std::search(from, last, bytes.begin(), bytes.end());
  return hit == last ? -1 : static_cast<int>(hit - first);
}

}  // namespace httpserver
