/*
 * Exercises TIdBuffer as a byte queue: bytes are appended behind, taken from the front, copied
 * from an index, overwritten in place and searched for a terminator. Taking from the front first
 * only moves a read offset over dead bytes, which a later take or append may compact away, so the
 * growth cases look at Size, Capacity and ReadOffset together. Requests that cannot be met raise
 * an exception and must leave the content as it was, which the cases confirm by reading the live
 * bytes again.
 */
#include "core/IdBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/Classes.h"

namespace httpserver {
namespace {

// Builds the string from pointer and length, so a zero byte would not cut it short. Bytes() covers
// the live bytes only, which is why dropped ones do not show up in comparisons.
std::string Text(const TIdBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Bytes().data()), buffer.Bytes().size());
}

TEST(IdBufferGrowth, AppendToEmptyTakesExactlyTheBytesThenGrowsByTheChunk) {
  TIdBuffer buffer;
  buffer.AppendText("hello");
  EXPECT_EQ(buffer.Size(), 5);
  EXPECT_EQ(buffer.Capacity(), 5);

  buffer.AppendText("!!");  // no spare room: grows to Size + n + GrowthChunk
  EXPECT_EQ(buffer.Capacity(), 5 + 2 + 2048);
  buffer.AppendText(std::string(100, 'x'));  // fits in the spare room
  EXPECT_EQ(buffer.Capacity(), 5 + 2 + 2048);
  EXPECT_EQ(buffer.Size(), 107);
  EXPECT_EQ(Text(buffer).substr(0, 7), "hello!!");
}

TEST(IdBufferGrowth, TakingFromTheFrontCompactsAndShrinksPastTheChunk) {
  TIdBuffer buffer;
  buffer.AppendText(std::string(3000, 'a'));
  buffer.DropHead(1000);  // 1000 dead bytes in front: not yet compacted
  EXPECT_EQ(buffer.ReadOffset(), 1000);
  EXPECT_EQ(buffer.Capacity(), 3000);
  buffer.DropHead(1500);  // 2500 dead bytes: compacted and shrunk
  EXPECT_EQ(buffer.ReadOffset(), 0);
  EXPECT_EQ(buffer.Size(), 500);
  // Shrinking keeps one growth chunk of spare room: 3000 - 2500 = 500 live bytes, plus 2048.
  EXPECT_EQ(buffer.Capacity(), 500 + 2048);

  buffer.DropHead(600);  // more than is left: the store is released
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
}

TEST(IdBufferGrowth, AppendMovesLiveBytesToTheFrontBeforeGrowing) {
  TIdBuffer buffer;
  buffer.AppendText("0123456789");
  buffer.DropHead(8);
  buffer.AppendText("abc");  // 2 live + 3 new fit into the 10-byte store once compacted
  EXPECT_EQ(buffer.ReadOffset(), 0);
  EXPECT_EQ(buffer.Capacity(), 10);
  EXPECT_EQ(Text(buffer), "89abc");
}

TEST(IdBufferGrowth, TooMuchDataIsRefusedBeforeAllocating) {
  TIdBuffer buffer;
  // One live byte is enough to make the requested total 1 + INT_MAX, which an int cannot hold.
  buffer.AppendText("x");
  try {
    buffer.BeginAppend(INT_MAX);
    FAIL() << "no error";
  } catch (const EIdTooMuchDataInBuffer& e) {
    EXPECT_STREQ(e.what(), "Too much data in buffer.");
  }
  EXPECT_EQ(Text(buffer), "x");
}

TEST(IdBufferGrowth, DirectAppendCommitsOnlyWhatWasWritten) {
  TIdBuffer buffer;
  buffer.AppendText("ab");
  // The span is room behind the live bytes. Its ten bytes join the content only through EndAppend,
  // so the eight that were never written stay out.
  std::span<std::uint8_t> room = buffer.BeginAppend(10);
  ASSERT_EQ(room.size(), 10u);
  room[0] = 'c';
  room[1] = 'd';
  buffer.EndAppend(2);
  EXPECT_EQ(Text(buffer), "abcd");
}

TEST(IdBufferExtract, FromTheFrontDropsAndReportsConsumption) {
  std::vector<int> consumed;
  TIdBuffer buffer([&](TIdBuffer&, int count) { consumed.push_back(count); });
  buffer.AppendText("abcdefgh");

  TIdBytes bytes = ToBytes("xy");
  buffer.ExtractBytes(bytes, 3);  // appended
  EXPECT_EQ(BytesToString(bytes), "xyabc");
  // With the last argument false the two bytes overwrite the start of "xyabc"; the target is not
  // shortened, so "abc" stays behind them.
  buffer.ExtractBytes(bytes, 2, -1, false);  // written from the start, rest kept
  EXPECT_EQ(BytesToString(bytes), "deabc");
  // A count of 0 takes nothing and also reports nothing: the expected list below has no entry for
  // it.
  EXPECT_EQ(buffer.ExtractText(0), "");
  // -1 takes whatever is left, here 8 - 3 - 2 = 3 bytes.
  EXPECT_EQ(buffer.ExtractText(-1), "fgh");
  EXPECT_EQ(consumed, (std::vector<int>{3, 2, 3}));
}

TEST(IdBufferExtract, FromAnIndexOnlyCopies) {
  TIdBuffer buffer;
  buffer.AppendText("abcdef");
  TIdBytes bytes;
  buffer.ExtractBytes(bytes, 2, 3);
  EXPECT_EQ(BytesToString(bytes), "de");
  EXPECT_EQ(Text(buffer), "abcdef");

  TMemoryStream stream;
  // The arguments are count, then index: two bytes from index 1. With an index given, even a move
  // leaves the buffer whole.
  buffer.MoveToStream(stream, 2, 1);
  EXPECT_EQ(stream.DataString(), "bc");
  EXPECT_EQ(buffer.Size(), 6);
}

TEST(IdBufferExtract, MoreThanAvailableRaisesWithCountAndSize) {
  TIdBuffer buffer;
  buffer.AppendText("abcd");
  TIdBytes bytes;
  try {
    buffer.ExtractBytes(bytes, 10);
    FAIL() << "no error";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer. (10/4)");
  }
  // The buffer holds 4 bytes, but from index 2 only 2 remain, so 3 are too many.
  EXPECT_THROW(buffer.ExtractBytes(bytes, 3, 2), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(buffer.ExtractText(5), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(Text(buffer), "abcd");
  // The check comes before the target is touched, so a failed extraction adds nothing to it.
  EXPECT_TRUE(bytes.empty());
}

TEST(IdBufferExtract, MoveToStreamAndToBuffer) {
  TIdBuffer buffer;
  buffer.AppendText("0123456789");
  TMemoryStream stream;
  buffer.MoveToStream(stream, 4);
  EXPECT_EQ(stream.DataString(), "0123");

  TIdBuffer other;
  other.AppendText(">");
  buffer.MoveToBuffer(other, 3);
  EXPECT_EQ(Text(other), ">456");
  EXPECT_EQ(Text(buffer), "789");
  buffer.MoveToStream(stream);
  EXPECT_EQ(stream.DataString(), "0123789");
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(IdBufferStore, StoreBytesAtOverwritesAndExtends) {
  TIdBuffer buffer;
  buffer.AppendText("abcdef");
  buffer.DropHead(1);
  buffer.StoreBytesAt(1, ToBytes("XY"));
  EXPECT_EQ(Text(buffer), "bXYef");
  // Index 4 is the last live byte, "f": "1" replaces it, while "2" and "3" extend the buffer from
  // 5 to 7 bytes.
  buffer.StoreBytesAt(4, ToBytes("123"));
  EXPECT_EQ(Text(buffer), "bXYe123");
  // An index equal to the size appends. At 9, with 8 bytes live, a gap would arise, so that call
  // raises.
  buffer.StoreBytesAt(7, ToBytes("!"));
  EXPECT_EQ(Text(buffer), "bXYe123!");
  EXPECT_THROW(buffer.StoreBytesAt(9, ToBytes("?")), EIdException);
}

TEST(IdBufferFind, Occurrences) {
  TIdBuffer buffer;
  buffer.AppendText("xxab\r\ncd\r\n");
  buffer.DropHead(2);  // indexes count from the first live byte
  struct Case {
    const char* text;
    int start;
    int expected;
  };
  // The live bytes are a0 b1 \r2 \n3 c4 d5 \r6 \n7. A search for "\r\n" from 3 therefore passes
  // the pair at 2 and finds the one at 6.
  const Case cases[] = {
      {"\n", 0, 3}, {"\r\n", 0, 2}, {"\r\n", 3, 6}, {"\r\n", 7, -1},   {"cd", 4, 4},
      {"b", 0, 1},  {"zz", 0, -1},  {"\n", 7, 7},   {"d\r\nX", 0, -1},  // would end past the live bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(buffer.FindText(c.text, c.start), c.expected) << c.text << " " << c.start;
}

TEST(IdBufferFind, Errors) {
  TIdBuffer empty;
  EXPECT_EQ(empty.FindText(""), -1);  // an empty buffer answers -1 before any check
  EXPECT_EQ(empty.FindText("a", 5), -1);

  TIdBuffer buffer;
  buffer.AppendText("abc");
  auto message = [&](const char* text, int start) {
    try {
      buffer.FindText(text, start);
    } catch (const EIdException& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("", 0), "Buffer terminator must be specified.");
  EXPECT_EQ(message("a", -1), "Buffer start position is invalid.");
  // Three live bytes allow starts 0 to 2; a start equal to the size is already invalid.
  EXPECT_EQ(message("a", 3), "Buffer start position is invalid.");
}

}  // namespace
}  // namespace httpserver
