/*
 * Turns a byte stream into a 32-byte digest, 64 bytes at a time. The constructor folds the key
 * into the chaining state and queues it as the first block; Update gathers bytes and hands full
 * blocks to Compress; Final pads, compresses the last block and reads the digest from the state.
 * The state carries over between calls without a lock and Final wipes it, so call Update as often
 * as needed, then Final once.
 */
#include "app/KeyedHash.h"

#include <algorithm>

namespace httpserver {

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                                        0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Each row is a permutation of 0 to 15, so a round uses every message word exactly once.
constexpr std::uint8_t kSchedule[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                            {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                            {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                            {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                            {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                            {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                            {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                            {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                            {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                            {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// `bits` must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined.
constexpr std::uint32_t RotateRight(std::uint32_t value, int bits) {
  return (value >> bits) | (value << (32 - bits));
}

void Mix(std::uint32_t (&v)[16], int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = RotateRight(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = RotateRight(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = RotateRight(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = RotateRight(v[b] ^ v[c], 7);
}

}  // namespace

TKeyedHash::TKeyedHash(std::span<const std::uint8_t> key) {
  key = key.first(std::min(key.size(), kMaxKeySize));
  state_ = kInitialState;
  // Parameter block: digest length, key length, fan-out 1, depth 1.
  state_[0] ^= 0x01010000u ^ (static_cast<std::uint32_t>(key.size()) << 8) ^ kDigestSize;
  if (!key.empty()) {
    // The key fills the first block, padded with zeros.
    std::copy(key.begin(), key.end(), block_.begin());
    // Only marked full, not compressed: with no message the key block is itself the last one, and
    // Final must flag it so.
    filled_ = kBlockSize;
  }
}

void TKeyedHash::Update(std::span<const std::uint8_t> data) {
  for (const std::uint8_t byte : data) {
    // A full block is compressed only once more bytes follow: the last block is compressed apart.
    if (filled_ == kBlockSize) {
      // Compress mixes the counter in, so it is advanced first. For 100 unkeyed bytes it is 64
      // here and 100 in Final.
      counter_ += kBlockSize;
      Compress(false);
      filled_ = 0;
    }
    block_[filled_++] = byte;
  }
}

TKeyedHash::TDigest TKeyedHash::Final() {
  counter_ += filled_;
  // Clears what an earlier block left behind. The counter leaves this padding out, so messages
  // differing only in trailing zeros stay distinct.
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(filled_), block_.end(), std::uint8_t{0});
  Compress(true);
  TDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Low byte first on any machine: digest byte 5 is bits 8 to 15 of state_[1].
    digest[i] = static_cast<std::uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  }
  state_.fill(0);
  block_.fill(0);
  return digest;
}

void TKeyedHash::Compress(bool last) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = &block_[static_cast<std::size_t>(i) * 4];
    m[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = state_[static_cast<std::size_t>(i)];
    v[i + 8] = kInitialState[static_cast<std::size_t>(i)];
  }
  v[12] ^= static_cast<std::uint32_t>(counter_);
  v[13] ^= static_cast<std::uint32_t>(counter_ >> 32);
  if (last) v[14] = ~v[14];
  for (const auto& s : kSchedule) {
    // Four calls mix the columns of the 4x4 matrix, the next four its diagonals, which spreads
    // each column's changes to the others.
    Mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    Mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    Mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    Mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    Mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    Mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    Mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    Mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (std::size_t i = 0; i < 8; ++i) state_[i] ^= v[i] ^ v[i + 8];
}

}  // namespace httpserver
