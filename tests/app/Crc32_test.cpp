#include "app/Crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace httpserver {
namespace {

/// The CRC-32 bit by bit, straight from its definition: the oracle for the folded one.
std::uint32_t BitwiseCrc32(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  crc = ~crc;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, CheckValueOfTheStandard) {
  const std::string text = "123456789";
  EXPECT_EQ(UpdateCrc32(0, text.data(), text.size()), 0xCBF43926u);
  EXPECT_EQ(UpdateCrc32(0, nullptr, 0), 0u);
}

// Lengths around the fold's steps (16-byte lanes, 64- and 256-byte rounds), at every alignment of a lane, and
// continued from a CRC part-way, as a file read in pieces is.
TEST(Crc32, EqualsTheDefinitionForEveryLengthAlignmentAndSplit) {
  std::mt19937 random(20261218);
  std::vector<unsigned char> bytes((1 << 16) + 64);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  const std::size_t lengths[] = {0,   1,   15,  16,  17,  63,  64,  65,  79,   80,   127,  128,
                                 129, 200, 255, 256, 257, 271, 511, 512, 1000, 4103, 65536};
  for (const std::size_t length : lengths) {
    for (const std::size_t offset : {0, 1, 7, 8, 15, 33}) {
      const unsigned char* data = bytes.data() + offset;
      const std::uint32_t expected = BitwiseCrc32(0, data, length);
      EXPECT_EQ(UpdateCrc32(0, data, length), expected) << length << " bytes at offset " << offset;
      for (const std::size_t split : {length / 3, length / 2 + 5}) {
        if (split > length) continue;
        const std::uint32_t first = UpdateCrc32(0, data, split);
        EXPECT_EQ(UpdateCrc32(first, data + split, length - split), expected)
            << length << " bytes split at " << split;
      }
    }
  }
}

TEST(Crc32, ZeroBytesAndAllOnesOverManyRounds) {
  for (const unsigned char fill : {0x00, 0xFF}) {
    const std::vector<unsigned char> bytes(3 * 1024 * 1024 + 5, fill);
    EXPECT_EQ(UpdateCrc32(0, bytes.data(), bytes.size()), BitwiseCrc32(0, bytes.data(), bytes.size()));
  }
}

}  // namespace
}  // namespace httpserver
