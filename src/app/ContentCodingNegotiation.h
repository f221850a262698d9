// Which content coding an answer gets: the client's Accept-Encoding with its q-values against the
// codings the server can send, and which media types are worth compressing.
#pragma once

#include <cstdint>
#include <string_view>

namespace httpserver {

/// The codings a body may be sent in; identity is the body as it is.
enum class TContentCoding : std::uint8_t { Identity, Brotli, Zstd, Gzip };

/// The codings the server may choose from, as a set of bits.
using TCodingSet = std::uint8_t;
constexpr TCodingSet CodingBit(TContentCoding coding) {
  return static_cast<TCodingSet>(1u << static_cast<unsigned>(coding));
}
inline constexpr TCodingSet kAllCodings =
    CodingBit(TContentCoding::Brotli) | CodingBit(TContentCoding::Zstd) | CodingBit(TContentCoding::Gzip);

/// The coding's token as Accept-Encoding and Content-Encoding write it ("br", "zstd", "gzip",
/// "identity").
std::string_view CodingToken(TContentCoding coding);
/// The name suffix of a file stored precompressed in the coding (".br", ".zst", ".gz"); empty for
/// identity.
std::string_view CodingFileSuffix(TContentCoding coding);

/// The coding of `available` the Accept-Encoding value asks for most (by q-value; among equal
/// q-values br, then zstd, then gzip, which is the order of smaller bodies), or identity when none
/// of them is acceptable, or when "identity" is named with a higher q-value than each. A missing or empty
/// header, or one that cannot be read, gets identity: a client that says nothing gets the body as it is.
/// Identity is also the answer when the client refuses it ("identity;q=0") and accepts nothing else the
/// server has: an unencoded body is more useful to it than a 406 page.
TContentCoding ChooseContentCoding(std::string_view acceptEncoding, TCodingSet available = kAllCodings);

/// Whether the coding is acceptable to the client at all (q above 0, by its name, "x-gzip" for gzip,
/// or by "*").
bool CodingAccepted(std::string_view acceptEncoding, TContentCoding coding);

/// Whether a body of this media type (parameters allowed) gets smaller when compressed: text,
/// JavaScript, JSON, XML, SVG, WebAssembly and types with a "+json" or "+xml" suffix.
bool IsCompressibleType(std::string_view contentType);

/// Bodies up to this size are sent as they are: the coding's framing and the client's work would
/// take more than the bytes it saves.
inline constexpr std::int64_t kMinCompressedBodySize = 1024;

}  // namespace httpserver
