// Content coding: the choice from Accept-Encoding, the compressible types, the compressors checked
// against the libraries' own decoders, the bound of the cache of coded bodies, and the entries a
// folder page leaves out.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/CompressionCache.h"
#include "app/ContentCoding.h"
#include "app/ContentCodingNegotiation.h"
#include "app/ContentCompressor.h"

namespace httpserver {
namespace {

using C = TContentCoding;

// Checks content coding from the request header to the coded body kept in memory. Tables of
// headers and media types pin down which coding is chosen and what is worth coding. Generated text
// goes through each compressor and back through Decode, which picks the decoder for the coding.
// The decoders call zlib, brotli and zstd directly, so a mistake in our compressors cannot be
// hidden by a matching one in our own decoding. The cache tests store filler bodies under string
// keys and watch the size bound, the eviction order and the sharing between threads.
struct TChoiceCase {
  const char* Header;
  TCodingSet Available;
  C Expected;
};

// Among equal weights the order is brotli, zstd, gzip. A coding the client names is used even at
// q=0.1 when identity is not mentioned, but a named identity with a higher weight wins.
TEST(ContentCodingNegotiationTest, ChoosesByQValueThenServerOrder) {
  const TCodingSet gzipOnly = CodingBit(C::Gzip);
  const TChoiceCase cases[] = {
      {"", kAllCodings, C::Identity},                              // empty header: identity only
      {"gzip, deflate, br, zstd", kAllCodings, C::Brotli},         // equal weights: our order
      {"gzip, zstd", kAllCodings, C::Zstd},                        //
      {"GZIP", kAllCodings, C::Gzip},                              // names in any letter case
      {"x-gzip", kAllCodings, C::Gzip},                            //
      {"br;q=0, gzip", kAllCodings, C::Gzip},                      // refused by q=0
      {"br;q=0.5, gzip;q=0.8", kAllCodings, C::Gzip},              // higher q wins over our order
      {"br;q=0.8, zstd;q=0.8, gzip;q=0.9", kAllCodings, C::Gzip},  //
      {"gzip;q=0.999, br;q=1.0", kAllCodings, C::Brotli},          //
      {"*", kAllCodings, C::Brotli},                               // any coding
      {"*;q=0.5, gzip", kAllCodings, C::Gzip},                     // named beats "*"
      {"*, br;q=0", kAllCodings, C::Zstd},                         // "*" except br
      {"*;q=0", kAllCodings, C::Identity},                         //
      {"identity;q=0", kAllCodings, C::Identity},                  // nothing else acceptable
      {"identity;q=0, gzip", kAllCodings, C::Gzip},                //
      {"gzip;q=0.5, identity", kAllCodings, C::Identity},          // plain body weighed higher
      {"compress, deflate, exi", kAllCodings, C::Identity},        // codings we do not make
      {"br", gzipOnly, C::Identity},                               // only what is available
      {"br, gzip;q=0.1", gzipOnly, C::Gzip},                       //
      {"gzip;q=2, br;q=abc", kAllCodings, C::Identity},            // unreadable weights count for nothing
      {"gzip;q=0.0001", kAllCodings, C::Identity},                 // more than three decimals
      {" gzip ; q=0.3 ,, zstd;level=9", kAllCodings, C::Zstd},     // blanks, empty elements, other parameters
      {",,,", kAllCodings, C::Identity},                           //
  };
  for (const TChoiceCase& c : cases) {
    EXPECT_EQ(ChooseContentCoding(c.Header, c.Available), c.Expected) << '"' << c.Header << '"';
  }
  // The entry that names a coding decides over the wildcard, although the wildcard comes later in
  // the header.
  EXPECT_FALSE(CodingAccepted("br;q=0, *", C::Brotli));
  EXPECT_TRUE(CodingAccepted("br;q=0, *", C::Gzip));
  // The choice falls back to Identity for this same header, so only CodingAccepted tells that the
  // client refused the plain body.
  EXPECT_FALSE(CodingAccepted("*;q=0", C::Identity));
  EXPECT_TRUE(CodingAccepted("*;q=0, identity", C::Identity));
}

TEST(ContentCodingNegotiationTest, CompressibleTypes) {
  for (const char* type : {"text/html", "text/css; charset=utf-8", "TEXT/PLAIN", "application/javascript",
                           "application/json", "application/xml", "image/svg+xml", "application/wasm",
                           "application/ld+json", "application/atom+xml"}) {
    EXPECT_TRUE(IsCompressibleType(type)) << type;
  }
  // The type application/jsonx makes sure that names are compared whole and not just by their
  // beginning.
  for (const char* type : {"image/png", "application/octet-stream", "video/mp4", "application/zip",
                           "application/gzip", "application/jsonx", ""}) {
    EXPECT_FALSE(IsCompressibleType(type)) << type;
  }
}

// Decodes a complete gzip stream in one pass over the input, collecting the output in pieces of 16
// KiB.
std::string Inflate(const std::string& coded) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own format.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string plain;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  int result = Z_OK;
  char buffer[16384];
  // A truncated stream leaves the loop too: once the input is used up, inflate can make no
  // progress and returns Z_BUF_ERROR, which fails the check for Z_STREAM_END.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    plain.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);  // nothing after the end
  inflateEnd(&stream);
  return plain;
}

std::string Unbrotli(const std::string& coded) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string plain;
  std::size_t availableIn = coded.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(coded.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is offered at once, so a request for more input means the stream was cut
  // short. It ends the loop and fails the check below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::uint8_t* nextOut = buffer;
    std::size_t availableOut = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    plain.append(reinterpret_cast<const char*>(buffer), sizeof buffer - availableOut);
  }
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(availableIn, 0u);
  BrotliDecoderDestroyInstance(state);
  return plain;
}

std::string Unzstd(const std::string& coded) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string plain;
  ZSTD_inBuffer in{coded.data(), coded.size(), 0};
  // Zero means that a frame is complete, so the start value must differ from it. Empty input skips
  // the loop and then fails the check, since even an empty body needs a frame.
  std::size_t result = 1;
  while (in.pos < in.size && result != 0) {
    char buffer[16384];
    ZSTD_outBuffer out{buffer, sizeof buffer, 0};
    result = ZSTD_decompressStream(context, &out, &in);
    EXPECT_FALSE(ZSTD_isError(result));
    // An error code is not zero, so without this break the loop could go on calling a decoder that
    // no longer advances.
    if (ZSTD_isError(result)) break;
    plain.append(buffer, out.pos);
  }
  EXPECT_EQ(result, 0u);  // the frame ended
  EXPECT_EQ(in.pos, in.size);
  ZSTD_freeDCtx(context);
  return plain;
}

std::string Decode(C coding, const std::string& coded) {
  switch (coding) {
    case C::Gzip:
      return Inflate(coded);
    case C::Brotli:
      return Unbrotli(coded);
    case C::Zstd:
      return Unzstd(coded);
    case C::Identity:
      break;
  }
  return coded;
}

/// Text that compresses, with enough variety that the codings' windows and blocks are crossed.
std::string Text(std::size_t size) {
  std::string text;
  unsigned seed = 7;
  while (text.size() < size) {
    // Unsigned arithmetic wraps around by definition, so the fixed seed gives the same text on
    // every run.
    seed = seed * 1103515245u + 12345u;
    text += "function f" + std::to_string(seed % 5000) + "(a) { return a * " + std::to_string(seed >> 20) +
            "; }\n";
  }
  // The loop stops after a whole line that may pass the size, so the last line is cut to make the
  // length exact.
  text.resize(size);
  return text;
}

TEST(ContentCompressorTest, EveryCodingDecodesToTheInputWholeOrInPieces) {
  const std::string input = Text(700000);
  for (const C coding : {C::Gzip, C::Brotli, C::Zstd}) {
    for (const TCompressionEffort effort : {TCompressionEffort::Kept, TCompressionEffort::OneOff}) {
      const std::string whole = CompressWhole(coding, input, effort);
      // Decoding alone would also pass for a coder that only stores its input. 700000 bytes must
      // shrink below 233333.
      EXPECT_LT(whole.size(), input.size() / 3) << CodingToken(coding);
      EXPECT_EQ(Decode(coding, whole), input) << CodingToken(coding);
    }
    // Uneven pieces, one of them empty, as a streamed file gives them.
    const auto compressor = MakeCompressor(coding, TCompressionEffort::OneOff);
    // Every call appends to this string, and only the pieces together form one stream.
    std::string coded;
    std::size_t at = 0;
    for (const std::size_t piece : {1u, 0u, 65537u, 262144u, 300000u}) {
      compressor->Compress(std::string_view(input).substr(at, piece), false, coded);
      at += piece;
    }
    // The pieces above add up to 627682 bytes, so the last 72318 go in here. The true flag ends
    // the stream, without which the decoders would report it as incomplete.
    compressor->Compress(std::string_view(input).substr(at), true, coded);
    EXPECT_EQ(Decode(coding, coded), input) << CodingToken(coding);
    // Empty input must still give a complete stream, because the decoders insist on seeing its
    // end.
    EXPECT_EQ(Decode(coding, CompressWhole(coding, "", TCompressionEffort::Kept)), "");
  }
  EXPECT_THROW(MakeCompressor(C::Identity, TCompressionEffort::Kept), ECompressionError);
}

std::shared_ptr<const std::string> Body(std::size_t size, char fill) {
  return std::make_shared<const std::string>(size, fill);
}

// Bodies range from 1000 to 120999 bytes. The bound is checked after each store, so a cache that
// overshoots and shrinks later would fail.
TEST(CompressionCacheTest, AThousandFilesNeverPassTheBound) {
  constexpr std::int64_t kCapacity = 1 << 20;
  TCompressionCache cache(kCapacity);
  ASSERT_EQ(cache.EntryLimit(), kCapacity / TCompressionCache::kEntryShare);
  std::int64_t largest = 0;
  for (int i = 0; i < 1000; ++i) {
    // Each pass has a key of its own, so no store replaces an earlier body and room comes from
    // eviction alone.
    const std::string key = "/www/file" + std::to_string(i) + "\n\"etag-br\"";
    cache.Store(key, Body(static_cast<std::size_t>(1000 + (i * 7919) % 120000), 'x'));
    largest = std::max(largest, cache.Size());
    ASSERT_LE(cache.Size(), kCapacity) << i;
  }
  // Without this check a cache that kept nothing would pass the bound test as well.
  EXPECT_GT(largest, kCapacity / 2);  // it did fill up
  // The newest is there, the oldest went first.
  EXPECT_NE(cache.Find("/www/file999\n\"etag-br\""), nullptr);
  EXPECT_EQ(cache.Find("/www/file0\n\"etag-br\""), nullptr);
}

TEST(CompressionCacheTest, LeastRecentlyUsedGoesFirstAndBigBodiesAreNotKept) {
  TCompressionCache cache(8000);  // 1000 bytes per body at most
  cache.Store("a", Body(900, 'a'));
  cache.Store("b", Body(900, 'b'));
  cache.Store("too big", Body(1000, 'x'));
  EXPECT_EQ(cache.Find("too big"), nullptr);
  // By the seventh filler "b" has to go: nine bodies of 900 bytes are 8100, more than the capacity
  // of 8000. "a" was stored before it and survives only because each Find renews it.
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(cache.Find("a"), nullptr);  // keeps "a" the most recently used
    cache.Store("filler" + std::to_string(i), Body(900, 'f'));
  }
  EXPECT_NE(cache.Find("a"), nullptr);
  EXPECT_EQ(cache.Find("b"), nullptr);
  // A body handed out stays whole after the cache let it go; a key stored again is replaced.
  const auto held = cache.Find("a");
  // Storing again puts a new body under the key and must not write into the old one, which a
  // reader may still be sending.
  cache.Store("a", Body(10, 'z'));
  EXPECT_EQ(*held, std::string(900, 'a'));
  EXPECT_EQ(*cache.Find("a"), std::string(10, 'z'));
  // A capacity of zero turns the cache off: even a body of one byte is not kept.
  TCompressionCache none(0);
  none.Store("a", Body(1, 'a'));
  EXPECT_EQ(none.Find("a"), nullptr);
}

// The 300 keys stand for at least 300300 bytes of bodies, more than the 262144 allowed, so
// eviction goes on while the threads read and store.
TEST(CompressionCacheTest, ThreadsSharingItKeepTheBound) {
  constexpr std::int64_t kCapacity = 256 * 1024;
  TCompressionCache cache(kCapacity);
  std::atomic<bool> overLimit{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &overLimit, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((t * 31 + i) % 300);
        if (const auto found = cache.Find(key)) {
          // The size follows from the key's length, 1003 bytes for a key of three digits, so a
          // body found under a key of another length is noticed.
          if (found->size() != 1000 + static_cast<std::size_t>(key.size())) overLimit = true;
        } else {
          cache.Store(key, Body(1000 + key.size(), 'k'));
        }
        if (cache.Size() > kCapacity) overLimit = true;
      }
    });
  }
  // The flag is final only after all threads have ended, and the cache they refer to must outlive
  // them.
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overLimit);
}

// The coding goes inside the closing quote and a weak tag keeps its W/ prefix, so the result is
// still a valid ETag and differs for each coding.
TEST(ContentCodingTest, CodedETagKeepsTheQuotes) {
  EXPECT_EQ(CodedETag("\"1f-5e0\"", "br"), "\"1f-5e0-br\"");
  EXPECT_EQ(CodedETag("W/\"x\"", "gzip"), "W/\"x-gzip\"");
}

TEST(ContentCodingTest, FolderPagesLeaveOutPrecompressedSiblingsOfAnOriginal) {
  std::vector<TFolderEntry> entries;
  for (const char* folder : {"css", "lib"}) entries.push_back({folder, true});
  for (const char* file : {"app.js", "app.js.br", "app.js.gz", "app.js.zst", "backup.gz", "css.br", "lib.gz",
                           "style.css", "style.css.zst", "style.css.zstd"}) {
    entries.push_back({file, false});
  }
  std::vector<std::string> names;
  // Four of the twelve entries go: the three coded forms of app.js and style.css.zst. The others
  // keep their order.
  for (const TFolderEntry& entry : WithoutPrecompressedSiblings(entries)) names.push_back(entry.Name);
  // One without its original, one beside a folder of that name and another suffix stay.
  EXPECT_EQ(names, (std::vector<std::string>{"css", "lib", "app.js", "backup.gz", "css.br", "lib.gz",
                                             "style.css", "style.css.zstd"}));
}

}  // namespace
}  // namespace httpserver
