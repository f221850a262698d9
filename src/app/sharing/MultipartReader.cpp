#include "app/sharing/MultipartReader.h"

#include <algorithm>
#include <cstring>

#include "app/sharing/MultipartHead.h"

namespace httpserver {
namespace {

[[noreturn]] void RefuseFraming(const char* message) {
  throw EMultipartError(400, message);
}

std::string DelimiterOf(const std::string& boundary) {
  if (!IsMultipartBoundary(boundary)) RefuseFraming("The multipart boundary is not valid");
  return "\r\n--" + boundary;
}

}  // namespace

TMultipartReader::TMultipartReader(std::string boundary, THandlers handlers, TMultipartLimits limits)
    : delimiter_(DelimiterOf(boundary)), handlers_(std::move(handlers)), limits_(limits) {}

TMultipartReader::~TMultipartReader() = default;

std::int64_t TMultipartReader::Write(const void* buffer, std::int64_t count) {
  if (state_ == TState::kFailed) RefuseFraming("The multipart body was refused already");
  if (count <= 0) return 0;
  const char* data = static_cast<const char*>(buffer);
  try {
    Consume(data, data + count);
  } catch (...) {
    // A broken upload leaves nothing behind: the part's stream drops what it holds when destroyed.
    state_ = TState::kFailed;
    stream_.reset();
    throw;
  }
  written_ += count;
  return count;
}

std::int64_t TMultipartReader::Read(void* /*buffer*/, std::int64_t /*count*/) {
  return 0;
}

std::int64_t TMultipartReader::Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) {
  return written_;
}

void TMultipartReader::SetSize(std::int64_t size) {
  if (size < written_) throw EStreamError("A multipart body cannot be cut back");
}

void TMultipartReader::Finish() {
  if (state_ == TState::kEpilogue) return;
  if (state_ == TState::kFailed) RefuseFraming("The multipart body was refused already");
  state_ = TState::kFailed;
  stream_.reset();
  RefuseFraming("The multipart body ends before its close delimiter");
}

std::optional<std::string> TMultipartReader::Field(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (fieldName == name) return value;
  }
  return std::nullopt;
}

void TMultipartReader::Consume(const char* data, const char* end) {
  while (data < end) {
    switch (state_) {
      case TState::kContent:
        data = ConsumeContent(data, end);
        break;
      case TState::kHeaders:
        data = ConsumeHeaders(data, end);
        break;
      case TState::kEpilogue:
        return;
      default:
        ConsumeDelimiterByte(*data++);
        break;
    }
  }
}

// The delimiter starts with the only CR it holds (the boundary alphabet has none), so a delimiter
// can start only at a CR, and of a piece's last bytes only the tail from the last CR on can be the
// start of a delimiter that the next piece completes. A whole delimiter is found with memmem, which
// skips ahead by up to its length: much faster on file content than stopping at every CR.
const char* TMultipartReader::ConsumeContent(const char* data, const char* end) {
  const auto size = static_cast<std::size_t>(end - data);
  if (!held_.empty()) {
    const std::size_t wanted = delimiter_.size() - held_.size();
    const std::size_t available = std::min(wanted, size);
    if (std::memcmp(data, delimiter_.data() + held_.size(), available) == 0) {
      if (available < wanted) {
        held_.append(data, available);
        return end;
      }
      held_.clear();
      state_ = TState::kAfterBoundary;
      return data + available;
    }
    // Not a delimiter after all: the held bytes were content. No delimiter starts inside them, as
    // their only CR is the first.
    const std::string held = std::move(held_);
    held_.clear();
    TakeContent(held.data(), held.size());
  }
  if (const void* found = ::memmem(data, size, delimiter_.data(), delimiter_.size())) {
    const auto* delimiter = static_cast<const char*>(found);
    TakeContent(data, static_cast<std::size_t>(delimiter - data));
    state_ = TState::kAfterBoundary;
    return delimiter + delimiter_.size();
  }
  const std::size_t window = std::min(size, delimiter_.size() - 1);
  const auto* cr = static_cast<const char*>(::memrchr(end - window, '\r', window));
  if (cr != nullptr && std::memcmp(cr, delimiter_.data(), static_cast<std::size_t>(end - cr)) == 0) {
    TakeContent(data, static_cast<std::size_t>(cr - data));
    held_.assign(cr, static_cast<std::size_t>(end - cr));
    return end;
  }
  TakeContent(data, size);
  return end;
}

void TMultipartReader::ConsumeDelimiterByte(char c) {
  switch (state_) {
    case TState::kAfterBoundary:
      if (c == '-') {
        state_ = TState::kCloseDash;
        return;
      }
      [[fallthrough]];
    case TState::kPadding:
      if (c == ' ' || c == '\t') {
        state_ = TState::kPadding;
      } else if (c == '\r') {
        state_ = TState::kLineEnd;
      } else {
        RefuseFraming("A multipart boundary is followed by something other than a line end");
      }
      return;
    case TState::kCloseDash:
      if (c != '-') RefuseFraming("A multipart boundary is followed by a single \"-\"");
      EndPart();
      state_ = TState::kEpilogue;
      return;
    case TState::kLineEnd:
      if (c != '\n') RefuseFraming("A multipart boundary line ends with a lone CR");
      EndPart();
      BeginPart();
      return;
    default:
      return;
  }
}

// The block gathers in headerBlock_ after a CR LF of its own, so that its end is the first
// CR LF CR LF, also for a part without header lines.
const char* TMultipartReader::ConsumeHeaders(const char* data, const char* end) {
  const std::size_t before = headerBlock_.size();
  const std::size_t room = limits_.MaxPartHeaderBytes - (before - 2);  // below the limit, or refused
  headerBlock_.append(data, std::min(room, static_cast<std::size_t>(end - data)));
  const std::size_t found = headerBlock_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  const std::size_t blockEnd = found == std::string::npos ? headerBlock_.size() : found + 4;
  // CR LF only: a lone LF or CR is refused as soon as it is seen rather than at the size limit.
  for (std::size_t i = std::max<std::size_t>(before, 1); i < blockEnd; ++i) {
    if ((headerBlock_[i] == '\n') != (headerBlock_[i - 1] == '\r')) {
      RefuseFraming("A part's header block has a line end other than CR LF");
    }
  }
  if (found == std::string::npos) {
    if (headerBlock_.size() - 2 >= limits_.MaxPartHeaderBytes) {
      throw EMultipartError(413, "A part's header block is too long");
    }
    return end;
  }
  const char* rest = data + (blockEnd - before);
  head_ = ParseMultipartPartHead(std::string_view(headerBlock_).substr(2, found));
  headerBlock_.clear();
  state_ = TState::kContent;
  if (!head_.FileName) {
    part_ = TPart::kField;
    value_.clear();
  } else {
    if (handlers_.OnFileBegin) stream_ = handlers_.OnFileBegin(head_);
    part_ = stream_ ? TPart::kFile : TPart::kSkippedFile;
  }
  return rest;
}

void TMultipartReader::TakeContent(const char* data, std::size_t size) {
  if (size == 0) return;
  switch (part_) {
    case TPart::kFile:
      stream_->WriteBuffer(data, static_cast<std::int64_t>(size));
      return;
    case TPart::kField:
      if (size > limits_.MaxFieldBytes - fieldBytes_)
        throw EMultipartError(413, "The form's fields are too long");
      fieldBytes_ += size;
      value_.append(data, size);
      return;
    default:
      return;  // the preamble, or a file nobody takes
  }
}

void TMultipartReader::EndPart() {
  const TPart part = std::exchange(part_, TPart::kNone);
  if (part == TPart::kField) {
    fields_.emplace_back(std::move(head_.FieldName), std::move(value_));
    value_.clear();
  } else if (part == TPart::kFile) {
    std::unique_ptr<TStream> stream = std::move(stream_);
    if (handlers_.OnFileEnd) handlers_.OnFileEnd(head_, std::move(stream));
  }
}

void TMultipartReader::BeginPart() {
  if (++parts_ > limits_.MaxParts) throw EMultipartError(413, "The form has too many parts");
  headerBlock_.assign("\r\n");
  state_ = TState::kHeaders;
}

}  // namespace httpserver
