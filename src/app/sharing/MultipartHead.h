// The header texts of multipart/form-data: the boundary parameter of the request's Content-Type and
// the header block of one part.
#pragma once

#include <string_view>

#include "app/sharing/MultipartReader.h"

namespace httpserver {

/// 1 to 70 characters of the RFC 2046 boundary alphabet (letters, digits and '()+_,-./:=? and
/// space), not ending with a space. Such a boundary holds no CR, which the delimiter search needs.
bool IsMultipartBoundary(std::string_view boundary);

/// The head of a part from its header block: header lines each ended by CR LF, without the empty
/// line after them (lines starting with a space or tab continue the one before). The block needs
/// exactly one `Content-Disposition: form-data` with a name; raises EMultipartError (400)
/// otherwise, and for a line without a colon, a lone CR or LF, a header given twice, a parameter
/// given twice or a filename* that does not decode.
TMultipartPartHead ParseMultipartPartHead(std::string_view block);

}  // namespace httpserver
