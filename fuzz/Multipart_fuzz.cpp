// The multipart/form-data reader: a body (boundary "XyZ", small limits) fed whole and again in pieces
// cut where the input's first byte says. Both feeds must see the same parts begin and end with the
// same bytes, the same fields and the same refusal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/MultipartReader.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace {

using namespace httpserver;

/// A part's stream that keeps its bytes in a string of the caller's.
class TCollectingStream : public TStream {
 public:
  explicit TCollectingStream(std::string& bytes) : bytes_(bytes) {}
  std::int64_t Read(void* /*buffer*/, std::int64_t /*count*/) override { return 0; }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    bytes_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    return count;
  }
  std::int64_t Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) override {
    return static_cast<std::int64_t>(bytes_.size());
  }
  void SetSize(std::int64_t /*size*/) override {}
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string& bytes_;
};

std::string HeadText(const TMultipartPartHead& head) {
  return head.FieldName + "|" + head.FileName.value_or("(none)") + "|" + head.ContentType;
}

/// What feeding `body` in pieces of the given sizes gave, as text.
std::string Feed(std::string_view body, const std::vector<std::size_t>& pieces) {
  std::string log;
  std::vector<std::unique_ptr<std::string>> files;
  TMultipartReader* self = nullptr;
  TMultipartReader::THandlers handlers;
  handlers.OnFileBegin = [&](const TMultipartPartHead& head) -> std::unique_ptr<TStream> {
    log += "begin " + HeadText(head) + " after " + std::to_string(self->Fields().size()) + " fields\n";
    if (head.FileName->starts_with("skip")) return nullptr;
    files.push_back(std::make_unique<std::string>());
    return std::make_unique<TCollectingStream>(*files.back());
  };
  handlers.OnFileEnd = [&](const TMultipartPartHead& head, std::unique_ptr<TStream> stream) {
    log += "end " + HeadText(head) + " " + static_cast<TCollectingStream&>(*stream).Bytes() + "\n";
  };
  const TMultipartLimits limits{.MaxFieldBytes = 512, .MaxPartHeaderBytes = 256, .MaxParts = 32};
  try {
    TMultipartReader reader("XyZ", handlers, limits);
    self = &reader;
    std::size_t offset = 0;
    for (const std::size_t piece : pieces) {
      reader.WriteBuffer(body.data() + offset, static_cast<std::int64_t>(piece));
      offset += piece;
    }
    reader.Finish();
    if (reader.Size() != static_cast<std::int64_t>(body.size())) std::abort();
    for (const auto& [name, value] : reader.Fields()) log += "field " + name + "=" + value + "\n";
    log += "complete";
  } catch (const EMultipartError& error) {
    if (error.Status() != 400 && error.Status() != 413) std::abort();
    log += "refused " + std::to_string(error.Status());
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)MultipartBoundary(body.substr(0, body.find_first_of("\r\n")));

  // Piece lengths from a small generator seeded with the first byte: 1 to 64 bytes each.
  std::uint32_t state = data[0] * 2654435761u + 1;
  std::vector<std::size_t> pieces;
  for (std::size_t left = body.size(); left > 0; left -= pieces.back()) {
    state = state * 1664525u + 1013904223u;
    pieces.push_back(std::min<std::size_t>(left, 1 + (state >> 16) % (1 + data[0] % 64)));
  }
  if (Feed(body, {body.size()}) != Feed(body, pieces)) std::abort();  // any split gives the same result
  return 0;
}
