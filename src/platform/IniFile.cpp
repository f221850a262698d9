/*
 * Reads the whole text once, line by line, and keeps each key=value line as an entry beside the
 * section in force at that point, in file order. Lookups scan that list from the front, so the
 * first of several equal keys wins.
 */
#include "platform/IniFile.h"

#include <fstream>
#include <sstream>

#include "platform/SysUtils.h"

namespace httpserver {

TIniFile::TIniFile(const std::string& fileName) : fileName_(fileName) {
  // A name with an embedded NUL would reach the system cut short there and could open another
  // file.
  if (fileName.find('\0') != std::string::npos) return;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  Parse(text.str());
}

TIniFile TIniFile::FromText(std::string_view contents) {
  TIniFile file;
  file.Parse(contents);
  return file;
}

void TIniFile::Parse(std::string_view contents) {
  std::string section;
  std::size_t start = 0;
  while (start <= contents.size()) {
    // Without a further line break the end is the text's size, so start passes it and the loop
    // ends. CRLF gives an extra empty line, skipped below.
    std::size_t end = contents.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = contents.size();
    const std::string line = Trim(contents.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      // For "[Main] x" the bracket is at 5, so four characters, "Main", are taken; without a
      // closing bracket the rest of the line is the name.
      section = Trim(std::string_view(line).substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    // Trimming came first, so blanks inside the quotes survive; a lone quote stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() > kMaxValueLength) value.resize(kMaxValueLength);
    entries_.push_back({section, Trim(std::string_view(line).substr(0, eq)), std::move(value)});
  }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
  for (const Entry& entry : entries_) {
    if (SameText(entry.section, section) && SameText(entry.key, key)) return entry.value;
  }
  return std::string(fallback);
}

bool TIniFile::SectionExists(std::string_view section) const {
  for (const Entry& entry : entries_) {
    if (SameText(entry.section, section)) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const Entry& entry : entries_) {
    if (SameText(entry.section, section)) lines.emplace_back(entry.key, entry.value);
  }
  return lines;
}

}  // namespace httpserver
