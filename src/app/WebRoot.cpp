#include "app/WebRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace httpserver {

namespace {

std::string CurrentFolder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string("/");
}

bool StatFile(const std::string& fileName, struct stat& info) {
  if (fileName.empty() || fileName.find('\0') != std::string::npos) return false;
  return ::stat(fileName.c_str(), &info) == 0;
}

}  // namespace

std::string ExpandFileName(std::string_view path) {
  std::string full;
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
    full = CurrentFolder();
    full += '/';
  }
  full.append(path);

  std::vector<std::string_view> segments;
  const std::string_view text(full);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }

  std::string result;
  for (const std::string_view segment : segments) {
    result += '/';
    result.append(segment);
  }
  return result.empty() ? std::string("/") : result;
}

bool IsInsideWebRoot(std::string_view fileName, std::string_view webRoot) {
  const std::string root = ExpandFileName(webRoot);
  const std::string name = ExpandFileName(fileName);
  if (name == root) return true;
  if (name.size() <= root.size() || name.compare(0, root.size(), root) != 0) return false;
  return root.back() == '/' || name[root.size()] == '/';
}

std::string MapDocumentPath(std::string_view webRoot, std::string_view documentPath) {
  std::string joined(webRoot);
  joined.append(documentPath);
  return ExpandFileName(joined);
}

TFileFacts FileFactsOf(const std::string& fileName) {
  TFileFacts facts;
  struct stat info {};
  if (!StatFile(fileName, info)) return facts;
  facts.Exists = true;
  facts.Regular = S_ISREG(info.st_mode);
  facts.Directory = S_ISDIR(info.st_mode);
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  facts.Size = static_cast<std::int64_t>(info.st_size);
  return facts;
}

bool IsProtectedFile(const std::string& fileName, const std::vector<std::string>& protectedFiles) {
  return IsProtectedFile(fileName, FileFactsOf(fileName), protectedFiles);
}

bool IsProtectedFile(const std::string& fileName, const TFileFacts& facts,
                     const std::vector<std::string>& protectedFiles) {
  const std::string expanded = ExpandFileName(fileName);
  for (const std::string& name : protectedFiles) {
    if (name.empty()) continue;
    if (ExpandFileName(name) == expanded) return true;
    struct stat info {};
    if (facts.Exists && StatFile(name, info) && info.st_dev == facts.Device && info.st_ino == facts.Inode) {
      return true;
    }
  }
  return false;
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
