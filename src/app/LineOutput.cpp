/*
 * Writes escaped lines to a descriptor, either at once or gathered until kFlushAt bytes are
 * waiting or Flush is called.
 */
#include "app/LineOutput.h"

#include <unistd.h>

#include <cerrno>

#include "app/ActivityLog.h"

namespace httpserver {

void TLineOutput::Print(std::string_view line) {
  if (!buffered_) {
    std::string text;
    AppendEscaped(text, line);
    text += '\n';
    std::lock_guard guard(writeLock_);
    WriteAll(text);
    return;
  }
  bool full = false;
  {
    std::lock_guard guard(gatherLock_);
    AppendEscaped(gathered_, line);
    gathered_ += '\n';
    full = gathered_.size() >= kFlushAt;
  }
  if (full) Flush();
}

void TLineOutput::Flush() {
  // Taken before gatherLock_ and held through the write, so batches leave in the order they were
  // gathered.
  std::lock_guard writing(writeLock_);
  {
    std::lock_guard guard(gatherLock_);
    if (gathered_.empty()) return;
    writing_.swap(gathered_);
  }
  // gatherLock_ is already released, so other threads can keep adding lines during a slow write.
  WriteAll(writing_);
  writing_.clear();
}

void TLineOutput::WriteAll(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace httpserver
