/*
 * Edits INI text as a list of lines, leaving untouched lines exactly as they were, with their
 * comments, blanks and line ends. The constructor splits the text, the editing methods find their
 * place by running SectionOf and KeyOf over the lines, and Text joins them again. Names and values
 * being written are checked before a line changes, so a refused edit leaves the editor as it was.
 * Edits stay in memory: the editor does not remember a file name, and saving means handing Text to
 * ReplaceFileAtomically, which swaps the whole file in by a rename.
 */
#include "platform/IniEditor.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace httpserver {
namespace {

bool HasLineBreakOrNul(std::string_view text) {
  // The length is given because a view made from the bare literal would end at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void CheckSection(std::string_view section) {
  if (section.empty() || HasLineBreakOrNul(section) || section.find(']') != std::string_view::npos ||
      Trim(section) != section) {
    throw EIniWriteError("Invalid section name \"" + std::string(section) + "\"");
  }
}

void CheckKey(std::string_view key) {
  // A key starting with one of these three characters would be read back by KeyOf as a section
  // header or comment, and one holding "=" would be cut short.
  if (key.empty() || HasLineBreakOrNul(key) || key.find('=') != std::string_view::npos || Trim(key) != key ||
      key[0] == '[' || key[0] == ';' || key[0] == '#') {
    throw EIniWriteError("Invalid key name \"" + std::string(key) + "\"");
  }
}

/// The value as the reader gives it back: quoted when trimming or a pair of quotes would change it.
std::string ValueText(std::string_view value) {
  if (HasLineBreakOrNul(value)) throw EIniWriteError("A value cannot hold a line break");
  const bool quotedLook =
      value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  // A value that already looks quoted gets a second pair, so that removing one pair gives the
  // original back.
  if (quotedLook || Trim(value) != value) return "\"" + std::string(value) + "\"";
  return std::string(value);
}

// Owns a descriptor and closes it on every way out, exceptions included; -1 means there is nothing
// to close. Release gives up ownership for a caller that must see the result of close itself.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void RaiseWriteError(const std::string& fileName, int errorNumber) {
  throw EIniWriteError("Cannot write \"" + fileName + "\": " + SysErrorMessage(errorNumber));
}

}  // namespace

// Splits the text so that body plus ending gives back the same bytes. Only the last line can lack
// an ending: "a\r\nb" becomes "a" with "\r\n" and "b" with none. New lines copy the first ending
// found, while existing lines in a mixed file keep their own.
TIniEditor::TIniEditor(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines_.push_back({std::string(text.substr(start)), ""});
      break;
    }
    std::size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    lines_.push_back(
        {std::string(text.substr(start, end - start)), std::string(text.substr(end, next - end))});
    start = next;
  }
  for (const Line& line : lines_) {
    if (!line.ending.empty()) {
      newLine_ = line.ending;
      break;
    }
  }
}

TIniEditor TIniEditor::Load(const std::string& fileName) {
  TDescriptor fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    // A file that does not exist yet counts as empty, so a first save can create it; other
    // failures raise.
    if (errno == ENOENT) return TIniEditor();
    throw EIniWriteError("Cannot read \"" + fileName + "\": " + SysErrorMessage(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EIniWriteError("Cannot read \"" + fileName + "\": " + SysErrorMessage(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return TIniEditor(text);
}

std::optional<std::string> TIniEditor::SectionOf(const Line& line) {
  const std::string text = Trim(line.body);
  if (text.empty() || text[0] != '[') return std::nullopt;
  const auto close = text.find(']');
  // Text after the bracket is ignored and a missing "]" takes the rest of the line, so "[ A ] x"
  // and "[A" both name section A.
  return Trim(std::string_view(text).substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

std::optional<std::string> TIniEditor::KeyOf(const Line& line) {
  const std::string text = Trim(line.body);
  if (text.empty() || text[0] == ';' || text[0] == '#' || text[0] == '[') return std::nullopt;
  const auto eq = text.find('=');
  // A line without "=" is no key, so the editing methods keep it as it stands.
  if (eq == std::string::npos) return std::nullopt;
  return Trim(std::string_view(text).substr(0, eq));
}

TIniEditor::Line TIniEditor::MakeLine(std::string_view key, std::string_view value) const {
  return {std::string(key) + "=" + ValueText(value), newLine_};
}

// Index just past the last non-blank line of the first block with this name, or nothing when there
// is no such header. Blank lines before the next header are left out, so additions join the block:
// for "[A]", "x=1", "", "[B]" the result for A is 2. Comments count as content.
std::optional<std::size_t> TIniEditor::EndOfSection(std::string_view section) const {
  std::optional<std::size_t> end;
  bool inside = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const auto name = SectionOf(lines_[i])) {
      if (inside) break;
      inside = SameText(*name, section);
      if (inside) end = i + 1;
    } else if (inside && !Trim(lines_[i].body).empty()) {
      end = i + 1;
    }
  }
  return end;
}

void TIniEditor::EndLastLine() {
  if (!lines_.empty() && lines_.back().ending.empty()) lines_.back().ending = newLine_;
}

// Changes the first matching key and stops, leaving later duplicates alone. A missing key goes to
// the end of the section's first block, and a missing section is added at the end of the text.
void TIniEditor::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  CheckSection(section);
  CheckKey(key);
  const std::string text = ValueText(value);
  std::string current;
  for (Line& line : lines_) {
    if (const auto name = SectionOf(line)) {
      current = *name;
      continue;
    }
    const auto lineKey = KeyOf(line);
    if (!lineKey || !SameText(current, section) || !SameText(*lineKey, key)) continue;
    // Keep everything up to the value: indentation, the key's spelling and the blanks after '='.
    const auto eq = line.body.find('=');
    std::size_t valueStart = eq + 1;
    while (valueStart < line.body.size() && (line.body[valueStart] == ' ' || line.body[valueStart] == '\t')) {
      ++valueStart;
    }
    // Everything after the old value's start is replaced, trailing text included: "  Port = 80"
    // set to 8080 becomes "  Port = 8080".
    line.body = line.body.substr(0, valueStart) + text;
    return;
  }
  if (const auto end = EndOfSection(section)) {
    // Without an ending on the last line, the new key would run on from it.
    if (*end == lines_.size()) EndLastLine();
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*end), MakeLine(key, value));
    return;
  }
  EndLastLine();
  // Sets the new section apart with a blank line, unless the text is empty or already ends in one.
  if (!lines_.empty() && !Trim(lines_.back().body).empty()) lines_.push_back({"", newLine_});
  lines_.push_back({"[" + std::string(section) + "]", newLine_});
  lines_.push_back(MakeLine(key, value));
}

// Removes all duplicates of the key, in repeated blocks of the section too, and tells whether
// there were any. The names are not checked, so an empty section name reaches keys ahead of the
// first header.
bool TIniEditor::RemoveKey(std::string_view section, std::string_view key) {
  bool removed = false;
  std::string current;
  std::vector<Line> kept;
  kept.reserve(lines_.size());
  for (Line& line : lines_) {
    if (const auto name = SectionOf(line)) current = *name;
    const auto lineKey = KeyOf(line);
    if (lineKey && SameText(current, section) && SameText(*lineKey, key)) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(line));
  }
  lines_ = std::move(kept);
  return removed;
}

// Drops the section's keys from all its blocks and puts the new entries where the first one stood.
// Headers, comments and blank lines stay, so an empty list leaves a bare header.
void TIniEditor::ReplaceSection(std::string_view section,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
  CheckSection(section);
  std::vector<Line> replacement;
  for (const auto& [key, value] : entries) {
    CheckKey(key);
    replacement.push_back(MakeLine(key, value));
  }
  std::optional<std::size_t> firstKey;
  std::string current;
  std::vector<Line> kept;
  for (Line& line : lines_) {
    if (const auto name = SectionOf(line)) current = *name;
    if (KeyOf(line) && SameText(current, section)) {
      // An index into `kept`, not `lines_`, as that is the list the entries go into.
      if (!firstKey) firstKey = kept.size();
      continue;
    }
    kept.push_back(std::move(line));
  }
  lines_ = std::move(kept);
  if (firstKey) {
    // The line before this place was followed by a dropped key, so it already has its ending.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*firstKey), replacement.begin(),
                  replacement.end());
    return;
  }
  if (replacement.empty()) return;
  if (const auto end = EndOfSection(section)) {
    if (*end == lines_.size()) EndLastLine();
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*end), replacement.begin(), replacement.end());
    return;
  }
  EndLastLine();
  if (!lines_.empty() && !Trim(lines_.back().body).empty()) lines_.push_back({"", newLine_});
  lines_.push_back({"[" + std::string(section) + "]", newLine_});
  lines_.insert(lines_.end(), replacement.begin(), replacement.end());
}

std::string TIniEditor::Text() const {
  std::string text;
  for (const Line& line : lines_) text += line.body + line.ending;
  return text;
}

// Writes a temporary file beside the target and renames it over, so a reader finds either the old
// contents or the whole new ones. Errors before the rename remove the temporary file and raise
// EIniWriteError.
void ReplaceFileAtomically(const std::string& fileName, std::string_view contents,
                           std::optional<mode_t> mode) {
  std::string target = fileName;
  char resolved[PATH_MAX];
  struct stat existing {};
  const bool exists = ::stat(fileName.c_str(), &existing) == 0;
  // Following a link here keeps the link and replaces the file it leads to. When stat failed,
  // realpath is not run, so errno still holds stat's error for the test below.
  if (exists && ::realpath(fileName.c_str(), resolved) != nullptr) target = resolved;
  if (exists) {
    // No write bit at all means the owner marked it read-only, which holds even for root.
    if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) RaiseWriteError(fileName, EACCES);
    // Renaming needs write access to the folder, not to the file, so the file's own permission has
    // to be asked for.
    if (::access(target.c_str(), W_OK) != 0) RaiseWriteError(fileName, errno);
  } else if (errno != ENOENT) {
    RaiseWriteError(fileName, errno);
  }
  const mode_t finalMode = mode ? *mode : exists ? (existing.st_mode & 07777) : 0644;

  const auto slash = target.rfind('/');
  // "/etc/app.ini" gives "/etc", "/app.ini" gives "/" and a bare "app.ini" gives ".". The
  // temporary name uses the same folder because a rename cannot cross file systems.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary =
      (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + base + ".XXXXXX";
  TDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) RaiseWriteError(fileName, errno);
  const auto fail = [&](int errorNumber) {
    ::unlink(temporary.c_str());
    RaiseWriteError(fileName, errorNumber);
  };
  // mkostemp makes the file private to its owner, and fchmod sets the final mode without the umask
  // taking bits away.
  if (::fchmod(fd.Get(), finalMode) != 0) fail(errno);
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t put = ::write(fd.Get(), contents.data() + written, contents.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) fail(errno);
    written += static_cast<std::size_t>(put);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.Get()) != 0) fail(errno);
  // Releasing first keeps the destructor from closing the same number a second time.
  if (::close(fd.Release()) != 0) fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
  // The rename itself lasts once the folder's entry is on the disk.
  TDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so a failure here is not reported.
  if (folderFd.Get() >= 0) ::fsync(folderFd.Get());
}

}  // namespace httpserver
