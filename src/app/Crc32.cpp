#include "app/Crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace httpserver {

#if defined(__x86_64__)
namespace {

// Folding 16-byte lanes with carry-less multiplication (Gopal et al., "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ", Intel, 2009), in the bit-reflected domain. The constants are
// x^n mod P(x), reflected and shifted left by one, for the fold distances: 2048 +/- 32 bits (four
// 64-byte registers at a time), 512 +/- 32 bits (four lanes at a time), 128 +/- 32 bits (one lane),
// 64 bits, and the Barrett reduction's quotient and polynomial.
#define HTTPSERVER_CLMUL __attribute__((target("pclmul,sse4.1")))

HTTPSERVER_CLMUL inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

HTTPSERVER_CLMUL inline __m128i Load(const unsigned char* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

/// Four consecutive 16-byte lanes of remainder, the first one earliest in the data.
struct TLanes {
  __m128i A, B, C, D;
};

HTTPSERVER_CLMUL TLanes FirstLanes(std::uint32_t crc, const unsigned char* bytes) {
  return {_mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc))), Load(bytes + 16),
          Load(bytes + 32), Load(bytes + 48)};
}

/// Folds the rest (`length` a multiple of 16) into the lanes and reduces them to the raw CRC.
HTTPSERVER_CLMUL std::uint32_t FinishLanes(TLanes lanes, const unsigned char* bytes, std::size_t length) {
  const __m128i byFour = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i byOne = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i by64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  auto [a, b, c, d] = lanes;
  // Four independent lanes keep the multiplier busy while each product is pending.
  for (; length >= 64; bytes += 64, length -= 64) {
    a = Fold(a, byFour, Load(bytes));
    b = Fold(b, byFour, Load(bytes + 16));
    c = Fold(c, byFour, Load(bytes + 32));
    d = Fold(d, byFour, Load(bytes + 48));
  }
  a = Fold(a, byOne, b);
  a = Fold(a, byOne, c);
  a = Fold(a, byOne, d);
  for (; length >= 16; bytes += 16, length -= 16) a = Fold(a, byOne, Load(bytes));

  // 128 bits to 64, 64 to 32 bits' worth of remainder, then the Barrett reduction.
  a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, byOne, 0x10));
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), by64, 0x00), _mm_srli_si128(a, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
}

#define HTTPSERVER_WIDE_CLMUL __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

HTTPSERVER_WIDE_CLMUL inline __m512i WideFold(__m512i lane, __m512i constants, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lane, constants, 0x00),
                                   _mm512_clmulepi64_epi128(lane, constants, 0x11), next, 0x96);
}

HTTPSERVER_WIDE_CLMUL inline __m512i WideLoad(const unsigned char* bytes) {
  return _mm512_loadu_si512(bytes);
}

/// The same rounds with 64-byte registers, four of them, 256 bytes a round; they end as the four
/// lanes of the last 64 bytes folded. `length` is at least 256; what is left after the rounds comes
/// back through the arguments.
HTTPSERVER_WIDE_CLMUL TLanes WideLanes(std::uint32_t crc, const unsigned char*& bytes, std::size_t& length) {
  const __m512i by256 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a, 0x01322d1430,
                                         0x011542778a, 0x01322d1430, 0x011542778a);
  const __m512i byFour = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4,
                                          0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
  __m512i w = _mm512_xor_si512(
      WideLoad(bytes), _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc)));
  __m512i x = WideLoad(bytes + 64);
  __m512i y = WideLoad(bytes + 128);
  __m512i z = WideLoad(bytes + 192);
  bytes += 256;
  length -= 256;
  for (; length >= 256; bytes += 256, length -= 256) {
    w = WideFold(w, by256, WideLoad(bytes));
    x = WideFold(x, by256, WideLoad(bytes + 64));
    y = WideFold(y, by256, WideLoad(bytes + 128));
    z = WideFold(z, by256, WideLoad(bytes + 192));
  }
  x = WideFold(w, byFour, x);
  y = WideFold(x, byFour, y);
  z = WideFold(y, byFour, z);
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, z);
  return {lanes[0], lanes[1], lanes[2], lanes[3]};
}

#undef HTTPSERVER_WIDE_CLMUL

/// The raw (not inverted) CRC register carried over `length` bytes, a multiple of 16 and at least 64.
std::uint32_t FoldedCrc(std::uint32_t crc, const unsigned char* bytes, std::size_t length, bool wide) {
  if (wide && length >= 256) {
    const TLanes lanes = WideLanes(crc, bytes, length);  // moves `bytes` and `length` on
    return FinishLanes(lanes, bytes, length);
  }
  return FinishLanes(FirstLanes(crc, bytes), bytes + 64, length - 64);
}

#undef HTTPSERVER_CLMUL

/// How this processor folds: not at all (zlib's tables), in 16-byte lanes, or in 64-byte registers.
enum class TFolding { None, Narrow, Wide };

TFolding ProcessorFolding() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) return TFolding::None;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq")) return TFolding::Wide;
  return TFolding::Narrow;
}

TFolding Folding() {
  static const TFolding folding = ProcessorFolding();
  return folding;
}

}  // namespace

std::uint32_t UpdateCrc32(std::uint32_t crc, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const TFolding folding = length >= 64 ? Folding() : TFolding::None;
  if (folding != TFolding::None) {
    const std::size_t folded = length & ~std::size_t{15};
    crc = ~FoldedCrc(~crc, bytes, folded, folding == TFolding::Wide);
    bytes += folded;
    length -= folded;
  }
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes, length));
}

#else

std::uint32_t UpdateCrc32(std::uint32_t crc, const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(::crc32_z(crc, static_cast<const unsigned char*>(data), length));
}

#endif

}  // namespace httpserver
