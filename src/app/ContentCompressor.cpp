/*
 * Turns a body into gzip, Brotli or Zstandard form behind one interface, with a class for each
 * library that owns its stream state from constructor to destructor. MakeCompressor picks the
 * class and its level, and CompressWhole runs a single finishing call on a temporary one. Each
 * Compress loops until the library has taken the whole input and, with finish, has written the end
 * of the stream. Between calls a library may hold input back, so a body is complete only after a
 * call with finish. When a call throws, the output may already hold bytes from earlier passes.
 */
#include "app/ContentCompressor.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>

namespace httpserver {

namespace {

/// Output grows by this much while a library has more to give.
constexpr std::size_t kOutputStep = 64 * 1024;

class TGzipCompressor : public TContentCompressor {
 public:
  explicit TGzipCompressor(int level) {
    // 15 window bits plus 16: the gzip wrapper around the deflate stream.
    if (deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw ECompressionError("zlib could not start a gzip stream");
  }
  ~TGzipCompressor() override { deflateEnd(&stream_); }
  // zlib's internal state points back at its z_stream and is freed by deflateEnd, so a copy would
  // break the stream and free it twice.
  TGzipCompressor(const TGzipCompressor&) = delete;
  TGzipCompressor& operator=(const TGzipCompressor&) = delete;

  void Compress(std::string_view input, bool finish, std::string& output) override {
    // zlib declares next_in without const unless told otherwise; deflate only reads through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const std::size_t used = output.size();
      // The resize may move the buffer, so next_out is set again on each pass. Afterwards the
      // unused tail is cut: with 100 bytes before and 65,000 of the 65,536 left over, the string
      // ends at 636.
      output.resize(used + kOutputStep);
      stream_.next_out = reinterpret_cast<Bytef*>(output.data() + used);
      stream_.avail_out = static_cast<uInt>(kOutputStep);
      const int result = deflate(&stream_, flush);
      output.resize(used + kOutputStep - stream_.avail_out);
      if (result == Z_STREAM_END) return;
      // Z_BUF_ERROR only says that this call could make no progress, as with empty input and no
      // finish, and the stream stays usable.
      if (result != Z_OK && result != Z_BUF_ERROR) throw ECompressionError("zlib refused the input");
      // Without finish, all input taken and room left means zlib holds nothing more to give.
      if (stream_.avail_out != 0 && stream_.avail_in == 0 && !finish) return;
    }
  }

 private:
  // Zeroed before deflateInit2, because null allocator fields select zlib's own allocation
  // functions.
  z_stream stream_{};
};

class TBrotliCompressor : public TContentCompressor {
 public:
  explicit TBrotliCompressor(int quality) : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_ == nullptr) throw ECompressionError("libbrotli could not start a stream");
    // Parameters have to be set before the first input reaches the encoder.
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  }
  ~TBrotliCompressor() override { BrotliEncoderDestroyInstance(state_); }
  TBrotliCompressor(const TBrotliCompressor&) = delete;
  TBrotliCompressor& operator=(const TBrotliCompressor&) = delete;

  void Compress(std::string_view input, bool finish, std::string& output) override {
    std::size_t availableIn = input.size();
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
    const BrotliEncoderOperation operation = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      // With no output room offered, the encoder keeps its output in its own buffer, from which
      // the loop below takes it.
      std::size_t availableOut = 0;
      if (!BrotliEncoderCompressStream(state_, operation, &availableIn, &nextIn, &availableOut, nullptr,
                                       nullptr))
        throw ECompressionError("libbrotli refused the input");
      // Zero asks for everything that is ready. A later turn asks for at most the count the
      // previous one returned, and the loop runs until nothing is left.
      std::size_t size = 0;
      while (BrotliEncoderHasMoreOutput(state_)) {
        // The pointer is into the encoder's memory and lasts only until the next encoder call,
        // hence the immediate copy.
        const std::uint8_t* ready = BrotliEncoderTakeOutput(state_, &size);
        output.append(reinterpret_cast<const char*>(ready), size);
      }
      if (finish ? BrotliEncoderIsFinished(state_) != 0 : availableIn == 0) return;
    }
  }

 private:
  BrotliEncoderState* state_;
};

class TZstdCompressor : public TContentCompressor {
 public:
  explicit TZstdCompressor(int level) : context_(ZSTD_createCCtx()) {
    if (context_ == nullptr) throw ECompressionError("libzstd could not start a stream");
    ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
    // Ends the frame with a checksum of the uncompressed content, which a decoder can verify.
    ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
  }
  ~TZstdCompressor() override { ZSTD_freeCCtx(context_); }
  TZstdCompressor(const TZstdCompressor&) = delete;
  TZstdCompressor& operator=(const TZstdCompressor&) = delete;

  void Compress(std::string_view input, bool finish, std::string& output) override {
    // Declared outside the loop because the library advances its position, and the next pass
    // resumes from there.
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const ZSTD_EndDirective directive = finish ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      const std::size_t used = output.size();
      output.resize(used + kOutputStep);
      ZSTD_outBuffer out{output.data() + used, kOutputStep, 0};
      const std::size_t remaining = ZSTD_compressStream2(context_, &out, &in, directive);
      output.resize(used + out.pos);
      if (ZSTD_isError(remaining)) throw ECompressionError("libzstd refused the input");
      // With ZSTD_e_end the result counts bytes still to be flushed, so zero means a complete
      // frame. With ZSTD_e_continue it is only a hint, so the consumed input decides.
      if (finish ? remaining == 0 : in.pos == in.size) return;
    }
  }

 private:
  ZSTD_CCtx* context_;
};

}  // namespace

std::unique_ptr<TContentCompressor> MakeCompressor(TContentCoding coding, TCompressionEffort effort) {
  const bool kept = effort == TCompressionEffort::Kept;
  switch (coding) {
    case TContentCoding::Gzip:
      // Levels are on each library's own scale, so equal numbers do not mean equal effort.
      return std::make_unique<TGzipCompressor>(kept ? 6 : 1);
    case TContentCoding::Brotli:
      return std::make_unique<TBrotliCompressor>(kept ? 6 : 2);
    case TContentCoding::Zstd:
      return std::make_unique<TZstdCompressor>(kept ? 9 : 2);
    case TContentCoding::Identity:
      break;
  }
  throw ECompressionError("identity is not a compression");
}

std::string CompressWhole(TContentCoding coding, std::string_view input, TCompressionEffort effort) {
  std::string output;
  // A starting guess, not a limit: 30,000 bytes of input reserve 10,000, and 300 bytes reserve the
  // minimum of 256.
  output.reserve(std::max<std::size_t>(input.size() / 3, 256));
  MakeCompressor(coding, effort)->Compress(input, true, output);
  return output;
}

}  // namespace httpserver
