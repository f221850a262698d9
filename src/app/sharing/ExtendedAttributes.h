// Extended attributes read and written through open descriptors only, so that no name is looked up
// again and no link is ever followed: a file's own descriptor, or for reading, its folder's with the
// file's name in it (the name of an entry just read from that folder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/WriteRefused.h"

namespace httpserver {

/// The longest attribute name and value Linux stores (XATTR_NAME_MAX, XATTR_SIZE_MAX).
inline constexpr std::size_t kMaxAttributeNameBytes = 255;
inline constexpr std::size_t kMaxAttributeValueBytes = 65536;

/// The attribute names on `fd`, or the errno of the failed listing.
struct TAttributeNames {
  std::vector<std::string> Names;
  int Error = 0;
};
TAttributeNames ListAttributes(int fd);

/// One attribute's value: Present false when the file has no such attribute; Error is the errno of
/// any other failure.
struct TAttributeValue {
  bool Present = false;
  std::string Value;
  int Error = 0;
};
TAttributeValue GetAttribute(int fd, const std::string& name);

/// The same for the entry `name` of the folder open as `folder`, without opening the entry: a link is
/// not followed (it holds no user attributes), and an entry that is gone answers ENOENT. One system
/// call where the kernel reads attributes beside a folder descriptor (Linux 6.13), else the entry is
/// opened as OpenForAttributes would (never a link, O_NONBLOCK) for the call.
TAttributeNames ListAttributesAt(int folder, const std::string& name);
TAttributeValue GetAttributeAt(int folder, const std::string& name, const std::string& attribute);

/// Each answers 0 or the errno. Removing an attribute the file does not have succeeds.
int SetAttribute(int fd, const std::string& name, std::string_view value);
int RemoveAttribute(int fd, const std::string& name);

/// Copies every user.* attribute of `from` to `to`: 0, or the errno of the first failure. A source on a
/// file system without user attributes has none to copy.
int CopyUserAttributes(int from, int to);

/// True for the errors of a file system that stores no user attributes at all.
bool LacksUserAttributes(int error);

/// The refusal for a failed attribute call. The file system's lack of room and its lack of support both
/// mean the server cannot record the properties, so both are 507:
///   ENOTSUP, ENOSYS -> 507 ("does not store properties")   ENOSPC, EDQUOT, E2BIG -> 507 ("no room")
///   anything else as SystemRefusal (EPERM, EACCES -> 403, ...).
EWriteRefused AttributeRefusal(int error, std::string_view operation);

}  // namespace httpserver
