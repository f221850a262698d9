// The script and style sheet of the upload page, compiled into the program and served by it.
#pragma once

#include <string_view>

namespace httpserver {

/// The path prefix of the page's own script and style sheet, answered by the server itself before any file.
inline constexpr std::string_view kUploadAssetPrefix = "/.httpserver/";

/// The asset at that document path ("/.httpserver/upload.js", "/.httpserver/upload.css"): its bytes and
/// content type; false for any other path.
bool FindUploadPageAsset(std::string_view documentPath, std::string_view& body,
                         std::string_view& contentType);

/// The Content-Security-Policy of the upload page: its own script and style only, requests to itself only.
inline constexpr std::string_view kUploadPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'self'";

}  // namespace httpserver
