#include "app/sharing/DeadProperties.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/sharing/ExtendedAttributes.h"

namespace httpserver {

namespace {

constexpr std::string_view kPrefix = "user.dav.";
constexpr std::size_t kDigestDigits = 32;

// Calls restore what failed calls touched; two calls at once on one file would restore over each
// other's changes, so changes go one call at a time. They are rare and short.
std::mutex changeMutex;

std::uint64_t Fnv1a(std::string_view text, bool backwards) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < text.size(); ++i) {
    hash ^= static_cast<unsigned char>(text[backwards ? text.size() - 1 - i : i]);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Two 64-bit hashes, forwards and backwards. Not a defence against chosen collisions, which only make
// a change refused (409): the value names its property, and a stored one is never taken for another.
std::string Digest(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (const std::uint64_t part : {Fnv1a(text, false), Fnv1a(text, true)}) {
    for (int shift = 60; shift >= 0; shift -= 4) digits += kHex[(part >> shift) & 0xF];
  }
  return digits;
}

// The longest prefix of `text` of at most `bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string StoredValue(const TDeadPropertyChange& change) {
  std::string value = change.Namespace;
  value += '\0';
  value += change.Name;
  value += '\0';
  value += change.ValueXml;
  return value;
}

std::optional<TDeadProperty> ParseStored(std::string_view value) {
  const std::size_t first = value.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\0', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  return TDeadProperty{std::string(value.substr(0, first)),
                       std::string(value.substr(first + 1, second - first - 1)),
                       std::string(value.substr(second + 1))};
}

bool Names(const std::optional<TDeadProperty>& stored, const TDeadPropertyChange& change) {
  return stored && stored->Namespace == change.Namespace && stored->Name == change.Name;
}

void CheckNames(const TDeadPropertyChange& change) {
  if (change.Name.empty()) throw EWriteRefused(400, "A property needs a name");
  if (change.Name.find('\0') != std::string::npos || change.Namespace.find('\0') != std::string::npos) {
    throw EWriteRefused(400, "A property name holds a NUL character");
  }
}

// An attribute as it was before the call, to put back on a refusal.
struct TBefore {
  std::string Attribute;
  TAttributeValue Value;
};

void Restore(int fd, const std::vector<TBefore>& touched) {
  for (auto before = touched.rbegin(); before != touched.rend(); ++before) {
    if (before->Value.Present) {
      SetAttribute(fd, before->Attribute, before->Value.Value);
    } else {
      RemoveAttribute(fd, before->Attribute);
    }
  }
}

void Apply(int fd, const TDeadPropertyChange& change, std::vector<TBefore>& touched) {
  CheckNames(change);
  const std::string attribute = DeadPropertyAttribute(change.Namespace, change.Name);
  auto before = std::find_if(touched.begin(), touched.end(),
                             [&](const TBefore& entry) { return entry.Attribute == attribute; });
  if (before == touched.end()) {
    TAttributeValue value = GetAttribute(fd, attribute);
    if (value.Error != 0) throw AttributeRefusal(value.Error, "fgetxattr");
    if (value.Present && !Names(ParseStored(value.Value), change)) {
      throw EWriteRefused(409, "Another property is stored under that name");
    }
    touched.push_back(TBefore{attribute, std::move(value)});
  }
  if (change.Remove) {
    if (const int error = RemoveAttribute(fd, attribute); error != 0)
      throw AttributeRefusal(error, "fremovexattr");
    return;
  }
  const std::string stored = StoredValue(change);
  if (stored.size() > kMaxAttributeValueBytes) {
    throw EWriteRefused(507, "The property is larger than the server stores");
  }
  if (const int error = SetAttribute(fd, attribute, stored); error != 0)
    throw AttributeRefusal(error, "fsetxattr");
}

// The properties among a file's attributes, sorted; `get` reads one attribute's value.
template <typename TGet>
std::vector<TDeadProperty> PropertiesIn(const TAttributeNames& names, const TGet& get) {
  std::vector<TDeadProperty> properties;
  if (names.Error != 0) {
    if (LacksUserAttributes(names.Error)) return properties;
    throw AttributeRefusal(names.Error, "flistxattr");
  }
  for (const std::string& attribute : names.Names) {
    if (attribute.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    const TAttributeValue value = get(attribute);
    if (value.Error != 0) throw AttributeRefusal(value.Error, "fgetxattr");
    if (!value.Present) continue;  // removed meanwhile
    if (std::optional<TDeadProperty> property = ParseStored(value.Value))
      properties.push_back(std::move(*property));
  }
  std::sort(properties.begin(), properties.end(), [](const TDeadProperty& a, const TDeadProperty& b) {
    return a.Namespace != b.Namespace ? a.Namespace < b.Namespace : a.Name < b.Name;
  });
  return properties;
}

}  // namespace

std::string DeadPropertyAttribute(std::string_view propertyNamespace, std::string_view name) {
  std::string clark = "{";
  clark += propertyNamespace;
  clark += '}';
  clark += name;
  std::string attribute(kPrefix);
  if (attribute.size() + clark.size() <= kMaxAttributeNameBytes) return attribute + clark;
  attribute += '#';
  attribute += CutAtCharacter(clark, kMaxAttributeNameBytes - attribute.size() - kDigestDigits);
  attribute += Digest(clark);
  return attribute;
}

std::vector<TDeadProperty> ReadDeadProperties(const TSiteWriter& writer, std::string_view relativePath) {
  const TDescriptor file = writer.OpenForAttributes(relativePath);
  if (!file.Valid()) return {};
  const int fd = file.Get();
  return PropertiesIn(ListAttributes(fd),
                      [fd](const std::string& attribute) { return GetAttribute(fd, attribute); });
}

std::vector<TDeadProperty> ReadMemberDeadProperties(int folder, const std::string& name) {
  TAttributeNames names = ListAttributesAt(folder, name);
  if (names.Error == ENOENT || names.Error == ENOTDIR) return {};  // gone since the folder was read
  return PropertiesIn(std::move(names), [folder, &name](const std::string& attribute) {
    return GetAttributeAt(folder, name, attribute);
  });
}

void ChangeDeadProperties(TSiteWriter& writer, std::string_view relativePath,
                          const std::vector<TDeadPropertyChange>& changes) {
  const TDescriptor file = writer.OpenForAttributes(relativePath);
  if (!file.Valid()) throw EWriteRefused(403, "Only files and folders hold properties");
  const std::lock_guard<std::mutex> oneAtATime(changeMutex);
  std::vector<TBefore> touched;
  try {
    for (const TDeadPropertyChange& change : changes) Apply(file.Get(), change, touched);
  } catch (const EWriteRefused&) {
    Restore(file.Get(), touched);
    throw;
  }
}

bool DeadPropertiesSupported(const TSiteWriter& writer) {
  const TDescriptor root = writer.OpenForAttributes("");
  if (!root.Valid()) return false;
  const std::string probe = std::string(kPrefix) + "probe";
  // Written on an unnamed file that vanishes when closed, so that asking changes nothing; where
  // unnamed files cannot be made, a read tells whether the file system knows user attributes at all.
  const TDescriptor unnamed(::openat(root.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed.Valid()) return !LacksUserAttributes(SetAttribute(unnamed.Get(), probe, "1"));
  return !LacksUserAttributes(GetAttribute(root.Get(), probe).Error);
}

}  // namespace httpserver
