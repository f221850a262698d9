/*
 * Compares a keyed hash with known digests, written as hexadecimal text. Each case is hashed twice
 * with separate objects, once in a single update and once byte by byte, so that the result can't
 * depend on how the input is split.
 */
#include "app/KeyedHash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace httpserver {
namespace {

// Gives the bytes 0, 1, 2 and so on; the cast would wrap to 0 again after 255.
std::vector<std::uint8_t> Counting(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

std::vector<std::uint8_t> Text(const std::string& text) {
  return {text.begin(), text.end()};
}

std::string Hex(const TKeyedHash::TDigest& digest) {
  std::string text;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (const std::uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

struct HashCase {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> message;
  const char* digest;
};

// BLAKE2s-256 reference digests; the block-sized messages check where the last block is cut.
TEST(KeyedHash, MatchesTheReferenceDigests) {
  // A BLAKE2s block is 64 bytes and the last one is flagged, so a full block must be held back
  // until more input or the end comes: 64 bytes end exactly on a block, 65 leave one byte over. A
  // key is padded to a block of its own ahead of the message, so even the empty keyed message has
  // one block to hash.
  const std::vector<HashCase> cases = {
      {"empty, unkeyed", {}, {}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"abc, unkeyed", {}, Text("abc"), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"empty, keyed", Counting(32), {}, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {"one block, keyed", Counting(32), Counting(64),
       "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {"one block and a byte, keyed", Counting(32), Counting(65),
       "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {"several blocks, keyed", Counting(32), Counting(255),
       "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
      {"short key", Text("key"), Text("abc"),
       "3f9723437b033bf0c1f4df43cafd0776068cb0a95912de13f3b2952a3aba764d"},
  };
  for (const HashCase& c : cases) {
    TKeyedHash whole(c.key);
    whole.Update(c.message);
    EXPECT_EQ(Hex(whole.Final()), c.digest) << c.name;
    // Fed one byte at a time, the digest is the same.
    TKeyedHash pieces(c.key);
    for (const std::uint8_t byte : c.message) pieces.Update(std::span<const std::uint8_t>(&byte, 1));
    EXPECT_EQ(Hex(pieces.Final()), c.digest) << c.name;
  }
}

}  // namespace
}  // namespace httpserver
