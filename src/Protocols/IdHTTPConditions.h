// Conditional and range requests for a stored representation (a file): its validators, the
// evaluation of If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since, and the byte
// ranges a Range header selects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

class TIdHeaderList;

/// What tells one version of a file from another: a strong entity tag made of the file's size and
/// modification time in nanoseconds, and the modification time in whole seconds (what Last-Modified
/// can say). The tag names nothing of the file system (no device or inode numbers), so it tells a
/// client no more about the server than Last-Modified and Content-Length do.
struct TIdFileValidators {
  std::string ETag;  // with its quotes
  std::int64_t ModifiedSeconds = 0;

  static TIdFileValidators Of(std::int64_t size, std::int64_t modifiedNanoseconds);
  /// Appends the ETag Of gives, without making the rest (a listing of many files wants only it).
  static void AppendETag(std::string& out, std::int64_t size, std::int64_t modifiedNanoseconds);
};

/// The answer the preconditions of a request call for.
enum class TIdPrecondition {
  /// Serve the request as usual.
  Proceed,
  /// 304: the client's copy is current (GET and HEAD only).
  NotModified,
  /// 412: a precondition the client set does not hold.
  Failed,
};

/// Evaluates the request's preconditions in the order that makes a strong validator win over a
/// date: If-Match (strong comparison), else If-Unmodified-Since; then If-None-Match (weak
/// comparison), else If-Modified-Since (GET and HEAD only). A date that cannot be read is ignored.
TIdPrecondition EvaluatePreconditions(const TIdHeaderList& requestLines, bool getOrHead,
                                      const TIdFileValidators& validators);

/// One range of bytes, both ends included.
struct TIdByteRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;
  std::int64_t Length() const { return Last - First + 1; }
  bool operator==(const TIdByteRange&) const = default;
};

/// What a Range header asks of a representation of `size` bytes.
struct TIdRangeSelection {
  enum class Kind {
    /// No usable range request: the whole representation, 200.
    Whole,
    /// 206 with these ranges (one, or several in a multipart/byteranges body).
    Partial,
    /// 416: none of the ranges lies in the representation (or the header is malformed).
    Unsatisfiable,
  };
  Kind Outcome = Kind::Whole;
  std::vector<TIdByteRange> Ranges;
};

/// Most ranges one request may ask for before the whole representation is sent instead.
inline constexpr std::size_t kMaxByteRanges = 16;

/// Reads a Range header value ("bytes=0-99, 200-, -50") against a size. Another unit is ignored;
/// a malformed list is unsatisfiable; ranges past the end are dropped and a last byte beyond it is
/// cut to the end; overlapping ranges or more than kMaxByteRanges give the whole representation.
TIdRangeSelection SelectByteRanges(std::string_view rangeHeader, std::int64_t size);

/// Whether an If-Range value lets the Range apply: an entity tag that equals the strong tag, or a
/// date that equals the modification time. Without If-Range the Range always applies.
bool IfRangeHolds(std::string_view ifRange, const TIdFileValidators& validators);

}  // namespace httpserver
