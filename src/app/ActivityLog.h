// The window's activity log and its list of live session ids, both guarded by the log lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/IdThreadSafe.h"

namespace httpserver {

/// The text of `text` with every control character (codes below 32 and 127) written as "\xHH", so
/// that a line that leaves the process cannot forge or hide other lines.
std::string EscapeControlCharacters(std::string_view text);
/// Appends `text` to `out` escaped as EscapeControlCharacters does.
void AppendEscaped(std::string& out, std::string_view text);

/// Owns the log lines and the session id list of the main window.
///
/// AppendLog and ToggleSessionListEntry run on any thread (GUI, connection, expiry threads) and never
/// wait for the GUI thread: they only take the log lock, which every holder keeps for a short copy.
/// Lines stay in the order in which their callers took the lock. The window keeps the newest
/// MaxLines lines; a log that keeps no lines (headless mode) only hands each line to OnLine.
class TActivityLog {
 public:
  /// How many lines the window keeps by default: a server that runs for weeks must not grow without bound.
  static constexpr std::size_t kDefaultMaxLines = 1000000;

  /// `keepLines` false: lines are only passed to OnLine (headless output), none is stored.
  explicit TActivityLog(bool keepLines = true, std::size_t maxLines = kDefaultMaxLines);

  TActivityLog(const TActivityLog&) = delete;
  TActivityLog& operator=(const TActivityLog&) = delete;

  /// Runs for every appended line on the appending thread, before the line takes the log lock (so a
  /// slow receiver holds up no other thread's line; it must be safe to call from several threads).
  /// Assign it before logging starts and leave it alone afterwards.
  std::function<void(std::string_view line)> OnLine;

  /// While false, AppendLog and ToggleSessionListEntry do nothing. Set by the activation only.
  bool LogEnabled() const { return logEnabled_.load(); }
  void SetLogEnabled(bool enabled) { logEnabled_.store(enabled); }

  /// Appends `text` as the newest line (which becomes the selected one). Any thread.
  void AppendLog(std::string_view text);
  /// AppendLog whatever LogEnabled says: for what the program tells the operator outside the
  /// server's work (where its configuration is, the certificates it made on request). Any thread.
  void AppendNote(std::string_view text);
  /// Removes the line equal to `text` from the session list, or appends it when absent. Any thread.
  void ToggleSessionListEntry(std::string_view text);
  /// Empties the session list (every activation does). Ignores LogEnabled.
  void ClearSessionList();

  /// Runs `action` while holding the log lock, so that output written there is not interleaved with
  /// lines of other threads.
  template <class Action>
  void Locked(Action&& action) {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    action();
  }

  // Reading, for the window's list model and for tests. Any thread; each call takes the lock briefly.
  // Lines are numbered from 0 in the order appended; numbers stay valid when old lines leave.

  /// Number of the oldest line still kept.
  std::uint64_t FirstLineNumber() const;
  /// Number that the next appended line will get (the count of lines ever appended).
  std::uint64_t EndLineNumber() const;
  /// Copies line `number` into `text`; false when it is not (or no longer) kept.
  bool Line(std::uint64_t number, std::string& text) const;
  /// Copy of every kept line, oldest first.
  std::vector<std::string> Lines() const;
  /// Copy of the session list in its order.
  std::vector<std::string> SessionList() const;
  /// Grows with every change of the session list, so that a view can tell when to redraw.
  std::uint64_t SessionListGeneration() const;
  bool KeepLines() const { return keepLines_; }
  std::size_t MaxLines() const { return maxLines_; }

 private:
  mutable TIdCriticalSection lock_;
  std::atomic<bool> logEnabled_{false};
  const bool keepLines_;
  const std::size_t maxLines_;
  std::deque<std::string> lines_;
  std::uint64_t firstLineNumber_ = 0;
  std::uint64_t endLineNumber_ = 0;
  std::vector<std::string> sessionList_;
  std::uint64_t sessionListGeneration_ = 0;
};

}  // namespace httpserver
