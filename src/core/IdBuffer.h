// Growable byte store with a read offset: the input and output buffers of a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/IdException.h"
#include "core/IdGlobal.h"

namespace httpserver {

class TStream;

/// Adding bytes would make the buffer hold more than 2147483647 bytes.
HTTPSERVER_DECLARE_EXCEPTION(EIdTooMuchDataInBuffer, EIdException);
/// More bytes were asked for than the buffer holds.
HTTPSERVER_DECLARE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException);

/// A byte store with a read offset. Bytes are taken from the front by moving the offset; the live
/// bytes are moved to the start of the store only when more than `GrowthChunk` dead bytes lie in
/// front, or before the store grows. Growth adds `GrowthChunk` spare bytes; a buffer emptied
/// completely releases its store. Indexes are counted from the first live byte.
/// Belongs to one thread at a time; not locked.
class TIdBuffer {
 public:
  static constexpr int kDefaultGrowthChunk = 2048;
  static constexpr std::int64_t kMaxSize = 2147483647;

  /// Runs after `count` bytes left the front of `buffer`.
  using TConsumedEvent = std::function<void(TIdBuffer& buffer, int count)>;

  TIdBuffer() = default;
  explicit TIdBuffer(TConsumedEvent onConsumed) : OnConsumed(std::move(onConsumed)) {}
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  /// Optional callback run after bytes leave the front.
  TConsumedEvent OnConsumed;

  /// Number of live bytes.
  int Size() const { return size_; }
  /// Length of the store.
  int Capacity() const { return capacity_; }
  /// Index in the store of the first live byte.
  int ReadOffset() const { return readOffset_; }
  int GrowthChunk() const { return growthChunk_; }
  void SetGrowthChunk(int growthChunk) { growthChunk_ = growthChunk < 0 ? 0 : growthChunk; }

  /// The live bytes, valid until the buffer is next changed.
  std::span<const std::uint8_t> Bytes() const {
    return {store_.get() + readOffset_, static_cast<std::size_t>(size_)};
  }
  /// The live byte at `index`; raises ERangeError outside the live bytes.
  std::uint8_t PeekByte(int index) const;

  /// Appends bytes after the live ones; raises EIdTooMuchDataInBuffer past 2147483647 bytes.
  void AppendBytes(std::span<const std::uint8_t> bytes);
  void AppendText(std::string_view text) {
    AppendBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  /// Makes room for `count` more bytes by the append rules and returns it, for a receive that
  /// writes straight into the buffer; EndAppend(received) then makes that many of them live.
  std::span<std::uint8_t> BeginAppend(int count);
  void EndAppend(int count);
  /// Writes bytes at `index` (0 to Size), extending Size when they reach past the end.
  void StoreBytesAt(int index, std::span<const std::uint8_t> bytes);

  /// Takes `count` bytes from the front (all when `count` >= Size) and runs OnConsumed.
  void DropHead(int count);
  /// Moves the live bytes to the start; with `shrink`, cuts spare capacity above GrowthChunk.
  void CompactFront(bool shrink);
  /// Drops every byte and releases the store.
  void EmptyBuffer();
  /// Exchanges the stores (not the callbacks) of two buffers.
  void Swap(TIdBuffer& other) noexcept;

  /// Copies `count` bytes (-1: all) into `bytes` (after its content with `append`, else from its
  /// start). From the front (`index` < 0) the bytes are then dropped; from an index only copied.
  /// Raises EIdNotEnoughDataInBuffer when fewer bytes are available.
  void ExtractBytes(TIdBytes& bytes, int count = -1, int index = -1, bool append = true);
  /// Takes `count` bytes (-1: all) from the front as text.
  std::string ExtractText(int count = -1);
  /// Writes `count` bytes (-1: all) to `stream`: from the front they are dropped, from an index
  /// only copied.
  void MoveToStream(TStream& stream, int count = -1, int index = -1);
  /// Moves `count` bytes (-1: all) from the front of this buffer to the end of `destination`.
  void MoveToBuffer(TIdBuffer& destination, int count = -1);

  /// Index of the first occurrence of `bytes` that begins at `start` or later; -1 when none or the
  /// buffer is empty. Raises EIdException for an empty sequence or a start outside the live bytes.
  int FindBytes(std::span<const std::uint8_t> bytes, int start = 0) const;
  int FindText(std::string_view text, int start = 0) const {
    return FindBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, start);
  }

 private:
  void CheckAvailable(int count, int index) const;
  void Reallocate(int capacity);
  void EnsureSpare(int count);

  std::unique_ptr<std::uint8_t[]> store_;
  int capacity_ = 0;
  int readOffset_ = 0;
  int size_ = 0;
  int growthChunk_ = kDefaultGrowthChunk;
  int pendingAppend_ = 0;  // room handed out by BeginAppend
};

}  // namespace httpserver
