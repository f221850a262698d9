// The dead properties of files and folders, kept in their extended attributes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/SiteWriter.h"

namespace httpserver {

/// One property a client stored: its XML namespace and local name, and its value as serialized XML.
struct TDeadProperty {
  std::string Namespace;
  std::string Name;
  std::string ValueXml;
};

/// Sets (Remove false; an empty ValueXml is an empty property, not a removal) or removes one property.
struct TDeadPropertyChange {
  bool Remove = false;
  std::string Namespace;
  std::string Name;
  std::string ValueXml;
};

/// The extended attribute that stores a property: "user.dav.{namespace}name" when that fits Linux's
/// 255-byte limit, else "user.dav.#" followed by as much of "{namespace}name" as fits beside a 32-digit
/// digest of the whole. Its value holds the namespace, a NUL, the name, a NUL and the XML, so that the
/// property reads back whole whatever the attribute is called. Attributes travel with their file:
/// Move renames it, and Copy copies every user.* attribute.
std::string DeadPropertyAttribute(std::string_view propertyNamespace, std::string_view name);

/// The properties of the file or folder at `relativePath`, sorted by namespace and name; none for a
/// link, for anything but a file or folder, and where the file system stores no user attributes.
/// Refusals as TSiteWriter::OpenForAttributes (400, 403, 404).
std::vector<TDeadProperty> ReadDeadProperties(const TSiteWriter& writer, std::string_view relativePath);

/// The same for the member `name` of the folder open as `folder` (TSiteWriter::OpenFolderForMembers),
/// read without opening the member where the kernel allows: what a folder's PROPFIND asks of each
/// member. None for a link, and for a member that is gone since the folder was read.
std::vector<TDeadProperty> ReadMemberDeadProperties(int folder, const std::string& name);

/// Applies `changes` in order, all or nothing: on any refusal every property touched is put back as it
/// was before the call and EWriteRefused raised. 400 for an empty name or a NUL in a name; 403 for a
/// link at the final name (no write goes through one), anything but a file or folder, and a protected
/// file; 404 when missing; 409 when the attribute the name leads to holds another property (two long
/// names with one digest); 507 for a property larger than an attribute can be (64 KiB with its names),
/// when the file system has no room for it, and when it stores no user attributes at all (ENOTSUP: the
/// server cannot record the property, which is what 507 says). Removing a property that is not there
/// succeeds. Changes on one writer are made one call at a time, so a restore never undoes another call.
void ChangeDeadProperties(TSiteWriter& writer, std::string_view relativePath,
                          const std::vector<TDeadPropertyChange>& changes);

/// Whether the file system under the root stores user extended attributes (tmpfs on older kernels, ramfs
/// and some FUSE mounts do not). It asks the file system each time: call it once at start.
bool DeadPropertiesSupported(const TSiteWriter& writer);

}  // namespace httpserver
