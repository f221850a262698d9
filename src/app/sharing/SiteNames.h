// The rules for names written into the shared folder, and the numbered names of free-name uploads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

/// Why one name segment can never be written, or an empty text when it can: empty, ".", "..",
/// holding '/', '\\', NUL or a control byte (0x00-0x1F, 0x7F), longer than 255 bytes, starting with a dot.
/// ".DS_Store" and "._name": the files a Mac's Finder writes beside others on a drive.
bool IsFinderFile(std::string_view segment);
/// With `finderFiles`, those two shapes pass the dot rule (a drive's client writes them).
std::string NameProblem(std::string_view segment, bool finderFiles = false);

/// The segments of a path relative to the web root ("" is the root itself: no segments). Segments are
/// separated by single slashes only; raises EWriteRefused(400) for a leading, trailing or doubled slash
/// or a segment with a NameProblem.
std::vector<std::string> SplitRelativePath(std::string_view relativePath, bool finderFiles = false);

/// `folder` + "/" + `name`, or `name` alone when `folder` is the root ("").
std::string JoinRelative(std::string_view folder, std::string_view name);

/// The `number`th alternative to a taken `name`: "photo.jpg" -> "photo (1).jpg", "README" ->
/// "README (1)". The number goes before the last extension, or before ".tar.<ext>" for a tar archive
/// ("a.tar.gz" -> "a (1).tar.gz"), so that the type stays recognisable; other dotted stems keep their
/// dots ("my.trip.jpg" -> "my.trip (1).jpg"). A result over 255 bytes is shortened in its stem, never
/// inside a UTF-8 sequence.
std::string NumberedName(std::string_view name, int number);

}  // namespace httpserver
