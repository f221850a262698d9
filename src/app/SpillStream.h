// A stream that keeps what is written in memory up to a threshold and moves it to an unnamed
// temporary file beyond: the body of a long generated answer without its whole text in memory.
// Past the threshold, writes gather in that memory and go to the file a threshold's worth at a
// time: each write to a file is costly beyond its bytes (the file system's bookkeeping of the new
// length), and a generated answer comes in many small pieces.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Classes.h"

namespace httpserver {

class TSpillStream : public TStream {
 public:
  /// Bytes kept in memory before the stream moves to a file in the temporary folder.
  static constexpr std::int64_t kDefaultThreshold = 1024 * 1024;

  explicit TSpillStream(std::int64_t threshold = kDefaultThreshold) : threshold_(threshold) {}
  ~TSpillStream() override;
  TSpillStream(const TSpillStream&) = delete;
  TSpillStream& operator=(const TSpillStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  /// Appends at the end (the stream is written once, then read); raises EStreamError when the
  /// temporary file cannot be made or written.
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return size_; }
  void SetSize(std::int64_t size) override;
  /// Whether the bytes went to a file.
  bool Spilled() const { return fd_ >= 0; }

 private:
  void Spill();
  /// Appends to the file.
  void WriteToFile(const char* bytes, std::size_t count);
  /// Writes the gathered bytes to the file.
  void WriteGathered();

  const std::int64_t threshold_;
  /// All the bytes before the spill; those not yet in the file after it.
  std::string memory_;
  int fd_ = -1;
  /// Bytes in the file.
  std::int64_t written_ = 0;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace httpserver
