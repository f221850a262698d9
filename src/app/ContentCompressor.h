// The compressors of the content codings over zlib (gzip), libbrotli (br) and libzstd (zstd): one
// stream of input in, one coded body out, in pieces or whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/ContentCodingNegotiation.h"
#include "platform/SysUtils.h"

namespace httpserver {

/// A compression library refused its set-up or its input.
HTTPSERVER_DECLARE_EXCEPTION(ECompressionError, Exception);

/// How hard a compressor works: a body kept in the cache is made once and sent many times, so it
/// may take longer; a body made for one answer (a big file, a generated page) has to keep up with
/// the connection.
enum class TCompressionEffort { Kept, OneOff };

/// One coded body being made. Not shared between threads.
class TContentCompressor {
 public:
  virtual ~TContentCompressor() = default;
  /// Takes the next piece of the input and appends what the coding has ready to `output`; with
  /// `finish` the input ends and the rest of the body follows. Raises ECompressionError.
  virtual void Compress(std::string_view input, bool finish, std::string& output) = 0;
};

/// A compressor for the coding (not identity, which raises ECompressionError).
std::unique_ptr<TContentCompressor> MakeCompressor(TContentCoding coding, TCompressionEffort effort);

/// The whole input coded in one go.
std::string CompressWhole(TContentCoding coding, std::string_view input, TCompressionEffort effort);

}  // namespace httpserver
