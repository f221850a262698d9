/*
 * Decides which names may be written below the shared folder, and builds relative paths and
 * numbered alternatives from them. SplitRelativePath cuts a path at its slashes and asks
 * NameProblem about each segment, turning a non-empty answer into a 400 refusal; NameProblem asks
 * IsFinderFile when a leading dot might be excused. The functions work on bytes alone and never
 * look at the disk.
 */
#include "app/sharing/SiteNames.h"

#include "app/sharing/WriteRefused.h"

namespace httpserver {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

// The stem must be longer than ".tar" itself: for ".tar.gz" the stem is exactly those 4 bytes, so
// the answer is false and NumberedName gives ".tar (1).gz" instead of a name without a stem.
bool EndsWithTar(std::string_view stem) {
  if (stem.size() <= 4) return false;
  const std::string_view tail = stem.substr(stem.size() - 4);
  return tail[0] == '.' && LowCaseChar(tail[1]) == 't' && LowCaseChar(tail[2]) == 'a' &&
         LowCaseChar(tail[3]) == 'r';
}

// The longest prefix of `text` of at most `bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it steps back: "aé" (61 C3 A9) cut at 2 bytes ends up as "a".
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

bool IsFinderFile(std::string_view segment) {
  // A bare "._" is refused because nothing follows the prefix.
  return segment == ".DS_Store" || (segment.starts_with("._") && segment.size() > 2);
}

std::string NameProblem(std::string_view segment, bool finderFiles) {
  if (segment.empty()) return "The name is empty";
  if (segment == "." || segment == "..") return "\".\" and \"..\" are not names";
  if (segment.size() > kMaxNameBytes) return "The name is longer than 255 bytes";
  for (const char c : segment) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') return "The name holds a slash";
    if (c == '\\') return "The name holds a backslash";
    if (byte < 0x20 || byte == 0x7F) return "The name holds a control character";
  }
  if (segment.front() == '.' && !(finderFiles && IsFinderFile(segment))) {
    return "Names starting with a dot are hidden and cannot be written";
  }
  return {};
}

std::vector<std::string> SplitRelativePath(std::string_view relativePath, bool finderFiles) {
  std::vector<std::string> segments;
  if (relativePath.empty()) return segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relativePath.find('/', start);
    const std::string_view segment =
        relativePath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty()) throw EWriteRefused(400, "The path holds an empty segment");
    const bool last = slash == std::string_view::npos;
    // Only the last segment may be a Finder name, so "a/.DS_Store" can pass but ".DS_Store/a"
    // never does.
    if (std::string problem = NameProblem(segment, finderFiles && last); !problem.empty()) {
      throw EWriteRefused(400, problem);
    }
    segments.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string JoinRelative(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty()) joined += '/';
  joined += name;
  return joined;
}

std::string NumberedName(std::string_view name, int number) {
  std::string_view stem = name;
  std::string_view extension;
  // A dot at position 0 starts no extension, so ".DS_Store" becomes ".DS_Store (1)". For
  // "a.tar.gz" the last dot is at 5 and the stem "a.tar" moves the split back to 1.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
    if (EndsWithTar(stem)) {
      stem = name.substr(0, dot - 4);
      extension = name.substr(dot - 4);
    }
  }
  const std::string suffix = " (" + std::to_string(number) + ")";
  // An extension that leaves no room for a stem is treated as part of the name: with 253 bytes of
  // extension and the 4 of " (1)", the whole name becomes the stem and is cut to 251 bytes. This
  // also keeps the subtraction below from wrapping around.
  if (extension.size() + suffix.size() >= kMaxNameBytes) {
    stem = name;
    extension = {};
  }
  stem = CutAtCharacter(stem, kMaxNameBytes - suffix.size() - extension.size());
  std::string numbered(stem);
  numbered += suffix;
  numbered += extension;
  return numbered;
}

}  // namespace httpserver
