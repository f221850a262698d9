/*
 * Brings path texts into one normal absolute spelling and answers by comparison whether a name
 * lies below a folder or is one of a set of protected files. IsInsideFolder relies on that
 * spelling, so its arguments must have passed through ExpandFileName. Protection is checked by
 * name and, for files that exist, by the device and inode that stat reports, which also catches
 * links. Those identities are a cache shared between threads: lock_ guards it, and a question
 * asked after refreshInterval_ renews it.
 */
#include "app/WebRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// With a null buffer getcwd allocates the text itself, so it is released with free; when the call
// fails, "/" stands in.
std::string CurrentFolder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string("/");
}

bool StatFile(const std::string& fileName, struct stat& info) {
  // c_str() would appear to end at an embedded NUL, and stat would then look at a different,
  // shorter name.
  if (fileName.empty() || fileName.find('\0') != std::string::npos) return false;
  return ::stat(fileName.c_str(), &info) == 0;
}

}  // namespace

std::string ExpandFileName(std::string_view path) {
  // One pass over the segments: "." and empty ones drop out, ".." takes back the last one kept.
  std::string result;
  result.reserve(path.size() + 1);
  const auto appendSegments = [&result](std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t separator = FindFirstOf(text.substr(start), "/\\");
      const std::size_t end = separator == std::string_view::npos ? text.size() : start + separator;
      const std::string_view segment = text.substr(start, end - start);
      if (segment == "..") {
        // At the root there is nothing to take back, so ".." changes nothing there: "/a/../../b"
        // gives "/b".
        const std::size_t last = result.rfind('/');
        result.resize(last == std::string::npos ? 0 : last);
      } else if (!segment.empty() && segment != ".") {
        result += '/';
        result.append(segment);
      }
      start = end + 1;
    }
  };
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) appendSegments(CurrentFolder());
  appendSegments(path);
  return result.empty() ? std::string("/") : result;
}

bool IsInsideWebRoot(std::string_view fileName, std::string_view webRoot) {
  return IsInsideFolder(ExpandFileName(fileName), ExpandFileName(webRoot));
}

bool IsInsideFolder(std::string_view name, std::string_view root) {
  if (name == root) return true;
  if (name.size() <= root.size() || name.compare(0, root.size(), root) != 0) return false;
  // Of the expanded names only "/" ends in a slash; below it the next character already belongs to
  // the name, as in "/etc".
  return root.back() == '/' || name[root.size()] == '/';
}

std::string WebRootFromSetting(std::string_view homePath, std::string_view value) {
  if (!value.empty() && value[0] == '/') return std::string(value);
  return std::string(homePath) + std::string(value);
}

std::string MapDocumentPath(std::string_view webRoot, std::string_view documentPath) {
  // No separator is put between the texts, so documentPath has to bring its own. ".." segments can
  // lead out of webRoot: "/srv/www" with "/../x" gives "/srv/x", which IsInsideFolder reports as
  // outside.
  std::string joined(webRoot);
  joined.append(documentPath);
  return ExpandFileName(joined);
}

TFileFacts FileFactsOf(const std::string& fileName) {
  struct stat info {};
  if (!StatFile(fileName, info)) return {};
  return FileFactsFrom(info);
}

TFileFacts FileFactsFrom(const struct stat& info) {
  TFileFacts facts;
  facts.Exists = true;
  facts.Regular = S_ISREG(info.st_mode);
  facts.Directory = S_ISDIR(info.st_mode);
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  facts.Size = static_cast<std::int64_t>(info.st_size);
  return facts;
}

TProtectedFiles::TProtectedFiles(const std::vector<std::string>& fileNames,
                                 std::chrono::milliseconds refreshInterval)
    : refreshInterval_(refreshInterval) {
  for (const std::string& name : fileNames) {
    // An empty name would expand to the current folder.
    if (!name.empty()) names_.push_back(ExpandFileName(name));
  }
  identities_ = LookUp();
  lookedUp_ = std::chrono::steady_clock::now();
}

TProtectedFiles::TProtectedFiles(const TProtectedFiles& other)
    : names_(other.names_), refreshInterval_(other.refreshInterval_) {
  // Covers and Snapshot may renew the cache even of a const set, so both cached fields are read
  // under that set's lock.
  std::lock_guard guard(other.lock_);
  identities_ = other.identities_;
  lookedUp_ = other.lookedUp_;
}

TProtectedFiles::TProtectedFiles(TProtectedFiles&& other) noexcept {
  *this = std::move(other);
}

TProtectedFiles& TProtectedFiles::operator=(TProtectedFiles&& other) noexcept {
  names_ = std::move(other.names_);
  refreshInterval_ = other.refreshInterval_;
  identities_ = std::move(other.identities_);
  lookedUp_ = other.lookedUp_;
  return *this;
}

std::vector<TProtectedFiles::TIdentity> TProtectedFiles::LookUp() const {
  // Slot i belongs to names_[i]; a file that is absent keeps Exists false, so its zero device and
  // inode are never compared.
  std::vector<TIdentity> identities(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    struct stat info {};
    if (StatFile(names_[i], info)) identities[i] = {true, info.st_dev, info.st_ino};
  }
  return identities;
}

bool TProtectedFiles::Matches(const std::vector<std::string>& names, const std::vector<TIdentity>& identities,
                              const std::string& expandedName, const TFileFacts& facts) {
  for (const std::string& name : names) {
    if (name == expandedName) return true;
  }
  if (!facts.Exists) return false;
  for (const TIdentity& identity : identities) {
    if (identity.Exists && identity.Device == facts.Device && identity.Inode == facts.Inode) return true;
  }
  return false;
}

// The result refers to the cache itself, so callers must use or copy it before they release lock_.
// An interval of zero means a new look-up on every call.
const std::vector<TProtectedFiles::TIdentity>& TProtectedFiles::CurrentIdentities() const {
  const auto now = std::chrono::steady_clock::now();
  if (now - lookedUp_ >= refreshInterval_) {
    identities_ = LookUp();
    lookedUp_ = now;
  }
  return identities_;
}

bool TProtectedFiles::Covers(const std::string& expandedName, const TFileFacts& facts) const {
  for (const std::string& name : names_) {
    if (name == expandedName) return true;
  }
  if (!facts.Exists) return false;
  std::lock_guard guard(lock_);
  // The names were compared above without the lock, hence the empty list; only the identities need
  // it.
  return Matches({}, CurrentIdentities(), expandedName, facts);
}

TProtectedFiles::TSnapshot TProtectedFiles::Snapshot() const {
  TSnapshot snapshot;
  snapshot.names_ = &names_;
  std::lock_guard guard(lock_);
  // Copied under the lock, so a later renewal does not change the answers of this snapshot.
  snapshot.identities_ = CurrentIdentities();
  return snapshot;
}

bool TProtectedFiles::TSnapshot::Covers(const std::string& expandedName, const TFileFacts& facts) const {
  return Matches(*names_, identities_, expandedName, facts);
}

bool TProtectedFiles::Covers(const std::string& fileName) const {
  // The facts come from the name as given, not the expanded one; the two can lead to different
  // files when ".." follows a link.
  return Covers(ExpandFileName(fileName), FileFactsOf(fileName));
}

bool FileExists(const std::string& fileName) {
  struct stat info {};
  return StatFile(fileName, info) && S_ISREG(info.st_mode);
}

bool DirectoryExists(const std::string& fileName) {
  struct stat info {};
  return StatFile(fileName, info) && S_ISDIR(info.st_mode);
}

}  // namespace httpserver
