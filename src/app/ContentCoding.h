// Content coding of answers: a file sent compressed (a precompressed file beside it, a body from
// the compression cache, or compressed as it is sent), and generated pages compressed, each as the
// request's Accept-Encoding allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/FolderEntries.h"

namespace httpserver {

class TCompressionCache;
class TFileStream;
class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
struct TIdFileValidators;

/// The answer header that tells caches the body depends on Accept-Encoding.
inline constexpr std::string_view kVaryAcceptEncoding = "Vary: Accept-Encoding";

/// `etag` (with its quotes) marked with the coding's token: "abc" -> "abc-br".
std::string CodedETag(const std::string& etag, std::string_view token);

/// Answers a GET or HEAD of the open file `file` in a content coding when its type (the response's
/// ContentType) and size are worth it and the client accepts one. Every answer that could have been
/// coded gets Vary: Accept-Encoding, also one left to the caller. A Range request is left to the
/// caller (ranges are of the plain file). The coded answer has its own entity tag (the coding's
/// token after the plain tag's text), against which the preconditions are evaluated.
///
/// The coded body comes from, in this order: a file beside the original with the coding's suffix
/// ("app.js.br", ".zst", ".gz"), not older than the original; the cache, when the body fits its
/// share (compressed and kept on a miss); else compressed as it is sent, in chunks (HTTP/1.1 only:
/// an HTTP/1.0 client gets the plain file).
///
/// Returns none when the caller is to answer with the plain file; otherwise the body bytes sent
/// (0 for HEAD), or -1 for an answer without the file (304, 412).
std::optional<std::int64_t> AnswerCodedFile(TIdContext& context, const TIdHTTPRequestInfo& request,
                                            TIdHTTPResponseInfo& response, TCompressionCache& cache,
                                            TFileStream& file, const TIdFileValidators& validators);

/// Compresses a generated page (the body text of a 200 answer to GET or HEAD, not yet sent, of a
/// compressible type and above the least size) in the coding the client accepts most, and marks it
/// with Content-Encoding and Vary.
void CodeGeneratedPage(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);

/// A folder page's entries without the files stored precompressed beside their original ("app.js.gz"
/// beside "app.js"): they are the original in another coding, not files of their own. The entries
/// come as ReadFolderEntries sorts them.
std::vector<TFolderEntry> WithoutPrecompressedSiblings(std::vector<TFolderEntry> entries);

}  // namespace httpserver
