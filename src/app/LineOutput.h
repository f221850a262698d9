// Lines of text to a file descriptor (the headless program's standard output), from any thread.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

namespace httpserver {

/// Writes whole lines, control characters escaped (see EscapeControlCharacters), to a descriptor.
///
/// Unbuffered (a terminal or a pipe, where someone watches), each line is written at once. Buffered
/// (a file), lines gather in memory and go out with Flush, which the owner calls every so often, or
/// when kFlushAt bytes have gathered. Either way the lock that a printing thread takes is held
/// only to copy its line, never during a write, so busy threads do not queue behind the disk.
/// Lines keep the order in which they were printed; a line is never split by another.
class TLineOutput {
 public:
  /// Buffered output is written out by the printing thread once this much has gathered.
  static constexpr std::size_t kFlushAt = 256 * 1024;

  explicit TLineOutput(int descriptor) : descriptor_(descriptor) {}
  TLineOutput(const TLineOutput&) = delete;
  TLineOutput& operator=(const TLineOutput&) = delete;
  /// Writes what is left.
  ~TLineOutput() { Flush(); }

  /// Set before the first line is printed.
  void SetBuffered(bool buffered) { buffered_ = buffered; }
  /// Prints `line` and a line end. Any thread.
  void Print(std::string_view line);
  /// Writes every gathered line. Any thread. A descriptor that fails (a closed pipe, a full disk)
  /// loses the lines, as a failing standard output would.
  void Flush();

 private:
  /// Writes `bytes` whole, across partial writes and interruptions.
  void WriteAll(std::string_view bytes) const;

  const int descriptor_;
  bool buffered_ = false;
  std::mutex gatherLock_;  // guards gathered_; held to copy a line or take the whole buffer
  std::string gathered_;
  std::mutex writeLock_;  // one write at a time, taken before the buffer so that writes keep order
  std::string writing_;   // the buffer being written (kept for its capacity); under writeLock_
};

}  // namespace httpserver
