// A folder as one download: a stored zip or a pax tar of what GET could serve below it, its exact
// length, validators and ranges known before the first byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace httpserver {

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
struct TStaticFileSite;

enum class TArchiveFormat { Zip, Tar };

/// The format a folder's query asks for ("download=zip" or "download=tar" among its parameters).
std::optional<TArchiveFormat> RequestedArchiveFormat(std::string_view query);

/// The Content-Disposition value that offers `fileName` for saving: an ASCII fallback and, for
/// other names, the UTF-8 name percent-encoded.
std::string AttachmentDisposition(std::string_view fileName);

/// Answers a GET or HEAD for the folder `folder` (its path below the web root `below`, "/" for the
/// root) with its archive: 200 with the whole archive, 206 with one range, 304/412 for the
/// preconditions, 416 for a range outside it. The read right was checked by the caller; the members
/// are checked here one by one. A file that changes while the archive is sent ends the connection
/// with an error (never a corrupt archive) and a log line. Runs on the connection's thread.
void ServeFolderArchive(TIdContext& context, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                        const TStaticFileSite& site, const std::string& folder, const std::string& below,
                        TArchiveFormat format);

}  // namespace httpserver
