// Read-only reader of initialisation files: [section] headers and key=value lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver {

/// Reads an initialisation file once at construction and answers lookups; never writes.
/// Sections and keys match without regard to case; values are trimmed, lose one pair of matching
/// quotes and are cut at 2047 characters; a missing file, section or key reads as empty.
class TIniFile {
 public:
  static constexpr std::size_t kMaxValueLength = 2047;

  /// Reads `fileName`; a file that cannot be read gives an empty configuration.
  explicit TIniFile(const std::string& fileName);
  /// Parses `contents` as the text of a file (for tests and in-memory sources).
  static TIniFile FromText(std::string_view contents);

  const std::string& FileName() const { return fileName_; }
  /// The value of `key` in `section`, or `fallback` when there is none.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback = {}) const;
  bool SectionExists(std::string_view section) const;
  /// Every key and value of `section`, in the file's order (a key may repeat).
  std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;

 private:
  TIniFile() = default;
  void Parse(std::string_view contents);

  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::string fileName_;
  std::vector<Entry> entries_;
};

}  // namespace httpserver
