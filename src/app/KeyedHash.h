// A keyed hash (BLAKE2s-256) for identifying secrets without keeping them: the credential cache
// stores the hash of presented credentials under a key drawn at random, never the credentials.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace httpserver {

/// BLAKE2s with a 32-byte digest, optionally keyed (up to 32 key bytes). Built here rather than taken
/// from the TLS library, which a plain-HTTP start never loads. One object per computation; any thread.
class TKeyedHash {
 public:
  static constexpr std::size_t kDigestSize = 32;
  static constexpr std::size_t kMaxKeySize = 32;
  using TDigest = std::array<std::uint8_t, kDigestSize>;

  /// Starts a computation under `key` (its first 32 bytes; empty: unkeyed).
  explicit TKeyedHash(std::span<const std::uint8_t> key = {});
  /// Adds bytes to the message.
  void Update(std::span<const std::uint8_t> data);
  /// The digest of everything added; the object is spent afterwards.
  TDigest Final();

 private:
  static constexpr std::size_t kBlockSize = 64;
  void Compress(bool last);

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, kBlockSize> block_{};
  std::size_t filled_ = 0;
  std::uint64_t counter_ = 0;
};

}  // namespace httpserver
