/*
 * Keeps a bounded list of numbered log lines and a list of session ids, and escapes control
 * characters in text. A line goes to the OnLine receiver first and is then numbered and stored
 * under the lock. Readers also take the lock and get copies, so nothing they hold changes under
 * them. The session list carries a generation counter that is raised under the same lock as the
 * change.
 */
#include "app/ActivityLog.h"

#include <algorithm>

namespace httpserver {

std::string EscapeControlCharacters(std::string_view text) {
  std::string result;
  AppendEscaped(result, text);
  return result;
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto isControl = [](char c) {
    // The cast keeps bytes above 127, such as those of UTF-8 text, from comparing as negative and
    // being escaped.
    const auto code = static_cast<unsigned char>(c);
    return code < 32 || code == 127;
  };
  while (!text.empty()) {
    // The run up to the next control character goes in one piece.
    const auto run =
        static_cast<std::size_t>(std::find_if(text.begin(), text.end(), isControl) - text.begin());
    out.append(text.substr(0, run));
    if (run == text.size()) break;
    const auto code = static_cast<unsigned char>(text[run]);
    // A tab, code 9, is written as the four characters "\x09".
    out += "\\x";
    out += kHex[code >> 4];
    out += kHex[code & 15];
    text.remove_prefix(run + 1);
  }
}

TActivityLog::TActivityLog(bool keepLines, std::size_t maxLines)
    : keepLines_(keepLines), maxLines_(std::max<std::size_t>(maxLines, 1)) {}

void TActivityLog::AppendLog(std::string_view text) {
  if (LogEnabled()) AppendNote(text);
}

void TActivityLog::AppendNote(std::string_view text) {
  std::string line;
  // Copied before the lock is taken, so that the allocation does not lengthen the time it is held.
  if (keepLines_) line.assign(text);
  // Outside the lock: the receiver keeps each thread's lines in order itself, and connection
  // threads do not queue behind one another's printing.
  if (OnLine) OnLine(text);
  std::lock_guard<TIdCriticalSection> guard(lock_);
  ++endLineNumber_;
  if (!keepLines_) {
    // With nothing stored, first and end stay equal, so Line finds no number in range while the
    // count still grows.
    firstLineNumber_ = endLineNumber_;
    return;
  }
  lines_.push_back(std::move(line));
  if (lines_.size() > maxLines_) {
    lines_.pop_front();
    // Moves together with pop_front: lines_ must hold exactly endLineNumber_ - firstLineNumber_
    // entries, as Line computes its index from that.
    ++firstLineNumber_;
  }
}

void TActivityLog::ToggleSessionListEntry(std::string_view text) {
  if (!LogEnabled()) return;
  std::lock_guard<TIdCriticalSection> guard(lock_);
  auto it = std::find(sessionList_.begin(), sessionList_.end(), text);
  if (it != sessionList_.end()) {
    sessionList_.erase(it);
  } else {
    sessionList_.emplace_back(text);
  }
  ++sessionListGeneration_;
}

void TActivityLog::ClearSessionList() {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  sessionList_.clear();
  ++sessionListGeneration_;
}

std::uint64_t TActivityLog::FirstLineNumber() const {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  return firstLineNumber_;
}

std::uint64_t TActivityLog::EndLineNumber() const {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  return endLineNumber_;
}

bool TActivityLog::Line(std::uint64_t number, std::string& text) const {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  if (number < firstLineNumber_ || number >= endLineNumber_) return false;
  text = lines_[static_cast<std::size_t>(number - firstLineNumber_)];
  return true;
}

std::vector<std::string> TActivityLog::Lines() const {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> TActivityLog::SessionList() const {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  return sessionList_;
}

std::uint64_t TActivityLog::SessionListGeneration() const {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  return sessionListGeneration_;
}

}  // namespace httpserver
