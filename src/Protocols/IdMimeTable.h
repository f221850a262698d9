// File extension to MIME content type table: a built-in list merged with the system's types file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Classes.h"

namespace httpserver {

/// Maps a file name's extension to the content type a response carries for that file.
/// Filled on the thread that creates it; afterwards only read, so lookups from connection threads
/// need no lock (a lookup refills only an empty table, and the built-in list never leaves it empty).
class TIdMimeTable {
 public:
  /// The system-wide source of extension to type pairs ("type ext ext ..." lines, '#' comments).
  static constexpr std::string_view kSystemTypesFile = "/etc/mime.types";
  /// The type of a file whose extension the table does not list.
  static constexpr std::string_view kDefaultType = "application/octet-stream";

  /// Creates the table; fills it at once when `fillAtCreation` is set.
  explicit TIdMimeTable(bool fillAtCreation = true);
  /// As above, with the system types file given: empty means no system source.
  TIdMimeTable(bool fillAtCreation, std::string systemTypesFile);

  TIdMimeTable(const TIdMimeTable&) = delete;
  TIdMimeTable& operator=(const TIdMimeTable&) = delete;

  /// Filling from the defaults also merges the system's file types.
  bool UseSystemTypes = true;
  /// The system types file merged by FillFromDefaults; empty means none.
  std::string SystemTypesFile;
  /// When set, replaces the automatic filling. Runs on the thread that fills the table.
  std::function<void(TIdMimeTable&)> OnFillTable;

  /// The content type for `fileName` (a full path or a bare name); kDefaultType when unknown.
  std::string TypeOfFile(std::string_view fileName);
  /// Adds one pair; both are stored in lower case, the extension with a leading dot. Raises EIdException
  /// for an empty extension or type and for an extension the table already holds.
  void AddType(std::string_view extension, std::string_view mimeType);
  /// Replaces the table with the pairs of `list` (name, separator, type); the first line for an
  /// extension wins and lines without a name are skipped.
  void LoadFromList(const TStringList& list, char separator = '=');
  /// Runs OnFillTable if set; otherwise fills from the defaults when the table is empty.
  void FillTable();
  /// Loads the built-in lines merged (when UseSystemTypes is on) with SystemTypesFile.
  void FillFromDefaults();

  /// Puts the built-in "ext=type" lines and, when `useSystemTypes` is set, the pairs of
  /// `systemTypesFile` into `list`; does nothing when the list already has lines.
  static void DefaultTypeList(TStringList& list, bool useSystemTypes,
                              std::string_view systemTypesFile = kSystemTypesFile);
  /// Merges the pairs of a mime.types file into "ext=type" lines: the first line of the same
  /// extension (without regard to case) gets the new type, otherwise a line is appended.
  /// A file that cannot be read adds nothing.
  static void MergeSystemTypes(TStringList& list, std::string_view systemTypesFile);

  /// Number of extensions in the table.
  int Count() const { return static_cast<int>(extensions_.size()); }
  /// Extensions (lower case, with a dot) in load order; entry i belongs to Types()[i].
  const std::vector<std::string>& Extensions() const { return extensions_; }
  const std::vector<std::string>& Types() const { return types_; }

 private:
  // Hashing that accepts string views, so lookups need not build a key string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  /// Index of a lower-case extension, or -1.
  int IndexOfExtension(std::string_view lowerExtension) const;
  void Clear();

  std::vector<std::string> types_;
  std::vector<std::string> extensions_;
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> index_;
};

}  // namespace httpserver
