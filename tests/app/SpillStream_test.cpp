/*
 * Checks that a stream which leaves memory once it grows past a threshold still gives back what
 * was written. Each case writes pseudo-random pieces and keeps the same bytes in a string, then
 * compares the spilled flag, the size and two reads with it. SetPosition comes before each read,
 * as writing has moved the stream on.
 */
#include "app/SpillStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace httpserver {
namespace {

// The same seed gives the same bytes in every run. Unsigned arithmetic wraps by definition, and
// the low 16 bits, which repeat soonest in such a generator, are dropped.
std::string Bytes(std::size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

std::string ReadAll(TSpillStream& stream, std::size_t piece) {
  std::string read;
  std::vector<char> buffer(piece);
  // A read of 0 bytes ends the loop; shorter reads than asked for are fine.
  while (const std::int64_t got = stream.Read(buffer.data(), static_cast<std::int64_t>(buffer.size())))
    read.append(buffer.data(), static_cast<std::size_t>(got));
  return read;
}

TEST(SpillStreamTest, ReadsBackEveryByteWhereverTheyWere) {
  constexpr std::int64_t kThreshold = 256 * 1024;
  const struct {
    const char* what;
    std::vector<std::size_t> pieces;
    bool spilled;
  } cases[] = {
      {"small pieces in memory", {100, 1, 5000}, false},
      {"exactly the threshold in memory", {kThreshold / 2, kThreshold / 2}, false},
      {"one byte past it", {kThreshold / 2, kThreshold / 2, 1}, true},
      // Long pieces, gathered between writes to the file, as a multistatus writer hands them over.
      {"many long pieces", std::vector<std::size_t>(40, 64 * 1024 + 3), true},
      {"pieces longer than the threshold", {10, kThreshold + 7, 3, 2 * kThreshold, 5}, true},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSpillStream stream(kThreshold);
    std::string written;
    for (const std::size_t piece : c.pieces) {
      const std::string bytes = Bytes(piece, ++seed);
      EXPECT_EQ(stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size())),
                static_cast<std::int64_t>(bytes.size()));
      written += bytes;
    }
    EXPECT_EQ(stream.Spilled(), c.spilled);
    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(written.size()));
    stream.SetPosition(0);
    // Compared inside EXPECT_TRUE so that a failure does not print the whole contents.
    EXPECT_TRUE(ReadAll(stream, 7777) == written);
    // Read again from the middle, as a resent answer would.
    stream.SetPosition(static_cast<std::int64_t>(written.size() / 3));
    EXPECT_TRUE(ReadAll(stream, 100000) == written.substr(written.size() / 3));
  }
}

}  // namespace
}  // namespace httpserver
