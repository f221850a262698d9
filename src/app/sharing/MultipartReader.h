// The reader of multipart/form-data request bodies (browser uploads): it is the stream the HTTP
// engine writes the body into, and it hands each file's bytes on to a stream of the caller's as
// they arrive, so an upload of any size costs a few KiB of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace httpserver {

/// A body that breaks the multipart framing or one of the reader's limits. Status() is what the
/// caller answers with: 400 for broken framing or part headers, 413 for a limit (field bytes, the
/// size of a part's header block, the number of parts).
class EMultipartError : public Exception {
 public:
  EMultipartError(int status, std::string message) : Exception(std::move(message)), status_(status) {}
  const char* ClassName() const noexcept override { return "EMultipartError"; }
  int Status() const noexcept { return status_; }

 private:
  int status_;
};

/// The boundary of a `Content-Type` value of type multipart/form-data (type and parameter names
/// compared without regard to case, the value quoted or not, 1-70 characters of the RFC 2046
/// alphabet); nullopt for any other type, a missing or invalid boundary, or a value that does not
/// parse.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

/// What a part's header block says about it.
struct TMultipartPartHead {
  std::string FieldName;                // name="..."
  std::optional<std::string> FileName;  // filename* (UTF-8 or ISO-8859-1, as UTF-8) else filename;
                                        // present even when empty
  std::string ContentType;              // the part's Content-Type, or empty
};

struct TMultipartLimits {
  std::size_t MaxFieldBytes = 64 * 1024;       // all non-file field values together
  std::size_t MaxPartHeaderBytes = 16 * 1024;  // one part's header block, its empty line included
  std::size_t MaxParts = 10000;
};

/// Parses a multipart/form-data body as it is written into it, piece by piece; any split of the
/// body gives the same result. Part content goes on as it arrives: only a tail that may be the
/// start of a delimiter (shorter than the boundary plus 4 bytes) waits for the next piece.
class TMultipartReader : public TStream {
 public:
  struct THandlers {
    /// A part with a file name begins: answers the stream its bytes go to (owned by the reader
    /// until the part ends), or nullptr to skip them. May throw (the error goes out of Write).
    std::function<std::unique_ptr<TStream>(const TMultipartPartHead& head)> OnFileBegin;
    /// All of that part's bytes arrived (called only for parts that got a stream): the stream is
    /// handed back, e.g. to commit the file. Unassigned, the stream is destroyed.
    std::function<void(const TMultipartPartHead& head, std::unique_ptr<TStream> stream)> OnFileEnd;
  };

  /// `boundary` as MultipartBoundary answers it; raises EMultipartError for one that is not valid.
  TMultipartReader(std::string boundary, THandlers handlers, TMultipartLimits limits = {});
  ~TMultipartReader() override;
  TMultipartReader(const TMultipartReader&) = delete;
  TMultipartReader& operator=(const TMultipartReader&) = delete;

  /// Parses the bytes; returns `count`. Raises EMultipartError for a body that breaks the framing
  /// or a limit, and lets a handler's or a part stream's error through unchanged; either way the
  /// current part's stream is destroyed and every later Write or Finish fails.
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  /// Nothing can be read back: 0.
  std::int64_t Read(void* buffer, std::int64_t count) override;
  /// The position is the number of bytes written and only moves forward by writing: every seek
  /// answers it unchanged (the engine rewinds a body it has read, which means nothing here).
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return written_; }
  /// Room announced for what comes (`size` at least the bytes written): nothing to do. Raises
  /// EStreamError for a smaller size.
  void SetSize(std::int64_t size) override;

  /// The whole body was written: raises EMultipartError (400) unless the close delimiter was seen,
  /// destroying the stream of an unfinished part.
  void Finish();
  /// The close delimiter was seen.
  bool Complete() const { return state_ == TState::kEpilogue; }

  /// Parts without a file name (form fields), name and value, in the body's order.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  /// The value of the first field named `name` (exactly) among the finished parts, or nullopt.
  std::optional<std::string> Field(std::string_view name) const;

 private:
  enum class TState {
    kContent,        // a part's content (or the preamble): looking for the next delimiter
    kAfterBoundary,  // right after a delimiter: "--", padding or the line end follow
    kPadding,        // transport padding after a delimiter
    kCloseDash,      // one "-" after a delimiter: the second makes it the close delimiter
    kLineEnd,        // the CR of the delimiter's line end was seen
    kHeaders,        // a part's header block
    kEpilogue,       // after the close delimiter: everything is ignored
    kFailed,
  };
  enum class TPart { kNone, kField, kFile, kSkippedFile };

  void Consume(const char* data, const char* end);
  const char* ConsumeContent(const char* data, const char* end);
  const char* ConsumeHeaders(const char* data, const char* end);
  void ConsumeDelimiterByte(char c);
  void TakeContent(const char* data, std::size_t size);
  void EndPart();
  void BeginPart();

  const std::string delimiter_;  // CR LF "--" boundary
  THandlers handlers_;
  const TMultipartLimits limits_;
  TState state_ = TState::kContent;
  TPart part_ = TPart::kNone;
  // The body's end so far when it may be the start of a delimiter: a proper prefix of delimiter_.
  // It starts as a CR LF of its own, so that a body may begin with the boundary line.
  std::string held_ = "\r\n";
  std::string headerBlock_;
  TMultipartPartHead head_;
  std::unique_ptr<TStream> stream_;
  std::string value_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::size_t fieldBytes_ = 0;
  std::size_t parts_ = 0;
  std::int64_t written_ = 0;
};

}  // namespace httpserver
