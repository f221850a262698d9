/*
 * Runs the I/O handler's line reading, capture, byte and stream reads, writing, state changes and
 * intercept chain against a scripted transport instead of a socket. A test queues arrivals,
 * time-outs, closes or errors, calls the handler, and then compares three things: the result or
 * exception, the bytes left in the input buffer, and the sends the transport recorded. Script
 * steps are consumed in the order they were added, so the way data is split over AddData calls
 * decides what a single transport read can see. TakeAllInput looks at buffered input without
 * reading the transport, while ReadAllData also fetches what is still queued. Many tests depend on
 * that difference to show how far the handler read ahead.
 */
#include "core/IdIOHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/IdIntercept.h"
#include "platform/Classes.h"
#include "support/ScriptedIOHandler.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::TScriptedIOHandler;

// The message of the exception `action` raises, or "no error".
template <class E, class Action>
std::string ErrorOf(Action&& action) {
  try {
    action();
  } catch (const E& e) {
    // Only E and types derived from it are caught here. An exception of another type leaves the
    // helper and fails the test, so a wrong type cannot pass on a matching message.
    return e.what();
  }
  // A call that raises nothing yields this text, which then shows up as a mismatch against the
  // expected message.
  return "no error";
}

// ---- Line reader -------------------------------------------------------------------------------

TEST(IdIOHandlerReadTextLine, LineEnds) {
  struct Case {
    const char* input;
    const char* line;
    const char* left;
  };
  // Just the one CR directly before the LF belongs to the line end: "ab\r\r\nx" gives "ab\r" and
  // leaves "x", and the CR inside "a\rb\n" stays in the line. One call takes one line, so "\n\n"
  // leaves the second LF for the next call.
  const Case cases[] = {
      {"abc\r\n", "abc", ""},     {"abc\n", "abc", ""},           {"\r\n", "", ""},   {"a\rb\n", "a\rb", ""},
      {"ab\r\r\nx", "ab\r", "x"}, {"one\ntwo\n", "one", "two\n"}, {"\n\n", "", "\n"},
  };
  for (const Case& c : cases) {
    TScriptedIOHandler io;
    io.AddData(c.input);
    EXPECT_EQ(io.ReadTextLine(), c.line) << c.input;
    EXPECT_FALSE(io.LastLineTimedOut());
    EXPECT_EQ(io.TakeAllInput(), c.left) << c.input;
  }
}

TEST(IdIOHandlerReadTextLine, LineAssembledFromManyArrivals) {
  TScriptedIOHandler io;
  io.SetRecvBufferSize(3);  // each read takes at most 3 bytes
  io.AddData("hello ").AddData("wor").AddData("ld\r").AddData("\nnext");
  EXPECT_EQ(io.ReadTextLine(), "hello world");
  // "hello " takes two reads, "wor" and "ld\r" one each, and the fifth brings "\nne". The CR and
  // LF therefore come from different reads, and the CR must still be dropped. "xt" is fetched
  // later by ReadAllData.
  EXPECT_EQ(io.ReadCount(), 5);
  EXPECT_EQ(io.ReadAllData(), "next");
}

TEST(IdIOHandlerReadTextLine, LongerTerminatorSplitAcrossArrivals) {
  TScriptedIOHandler io;
  // The first arrival ends in the middle of the terminator, so the search has to match a CR
  // already buffered with an LF that comes later.
  io.AddData("ab\r").AddData("\ncd\r\n");
  EXPECT_EQ(io.ReadTextLine("\r\n"), "ab");
  EXPECT_EQ(io.ReadTextLine("\r\n"), "cd");
  // A single dot is a partial match of the two-character terminator and must stay in the line as
  // ordinary data.
  io.AddData("x.y..z");
  EXPECT_EQ(io.ReadTextLine(".."), "x.y");
}

TEST(IdIOHandlerReadTextLine, LengthLimit) {
  struct Case {
    const char* input;
    TIdMaxLineAction action;
    const char* line;  // nullptr: raises
    bool split;
    const char* left;
  };
  // With a limit of 5, "abcde\n" fits because the LF is not counted, while "abcdef\n" is one byte
  // over. Raising consumes nothing, so the whole input is still there. Splitting hands out the
  // first five bytes and leaves "f\n" to be read as the next line.
  const Case cases[] = {
      {"abcde\n", TIdMaxLineAction::maException, "abcde", false, ""},
      {"abcdef\n", TIdMaxLineAction::maException, nullptr, false, "abcdef\n"},
      {"abcdef\n", TIdMaxLineAction::maSplit, "abcde", true, "f\n"},
      {"abcde\r\n", TIdMaxLineAction::maException, nullptr, false, "abcde\r\n"},  // the CR counts
      {"abcde\r\n", TIdMaxLineAction::maSplit, "abcde", true, "\r\n"},
  };
  for (const Case& c : cases) {
    TScriptedIOHandler io;
    io.SetMaxLineAction(c.action);
    io.AddData(c.input);
    if (c.line == nullptr) {
      EXPECT_EQ(ErrorOf<EIdReadLnMaxLineLengthExceeded>([&] { io.ReadTextLine("\n", TIdTimeout::None(), 5); }),
                "Max line length exceeded.")
          << c.input;
    } else {
      EXPECT_EQ(io.ReadTextLine("\n", TIdTimeout::None(), 5), c.line) << c.input;
      EXPECT_EQ(io.LastLineSplit(), c.split) << c.input;
    }
    EXPECT_EQ(io.TakeAllInput(), c.left) << c.input;
  }
}

TEST(IdIOHandlerReadTextLine, OverlongLineWithoutTerminatorFailsWithoutWaiting) {
  for (TIdMaxLineAction action : {TIdMaxLineAction::maException, TIdMaxLineAction::maSplit}) {
    TScriptedIOHandler io;
    io.SetMaxLineAction(action);
    // The first arrival already holds six bytes without a line end, one over the limit of 5. The
    // outcome is settled at that point, and the read count of 1 shows that the second arrival was
    // not asked for.
    io.AddData("abcdef").AddData("never read\n");
    if (action == TIdMaxLineAction::maException) {
      EXPECT_THROW(io.ReadTextLine("\n", TIdTimeout::None(), 5), EIdReadLnMaxLineLengthExceeded);
    } else {
      EXPECT_EQ(io.ReadTextLine("\n", TIdTimeout::None(), 5), "abcde");
      EXPECT_TRUE(io.LastLineSplit());
    }
    EXPECT_EQ(io.ReadCount(), 1);
  }
}

TEST(IdIOHandlerReadTextLine, DefaultLimitComesFromMaxLineLength) {
  TScriptedIOHandler io;
  EXPECT_EQ(io.MaxLineLength(), 16384);
  // ReadTextLine without arguments takes its limit from this property: four bytes against a limit
  // of 3 raises.
  io.SetMaxLineLength(3);
  io.AddData("abcd\n");
  EXPECT_THROW(io.ReadTextLine(), EIdReadLnMaxLineLengthExceeded);

  TScriptedIOHandler unlimited;
  // 20000 bytes is more than the default of 16384, so this passes only if an explicit 0 switches
  // the limit off instead of falling back to the property.
  unlimited.AddData(std::string(20000, 'x') + "\n");
  EXPECT_EQ(unlimited.ReadTextLine("\n", TIdTimeout::None(), 0).size(), 20000u);  // 0: no limit
}

TEST(IdIOHandlerReadTextLine, PeerCloseBeforeTheLineEndRaisesAndKeepsTheBytes) {
  TScriptedIOHandler io;
  io.AddData("abc").AddClose();
  EXPECT_EQ(ErrorOf<EIdConnClosedGracefully>([&] { io.ReadTextLine(); }), "Connection Closed Gracefully.");
  // The close marks the peer as gone and shuts the transport, but the unfinished line stays in the
  // input buffer, where the caller can still collect it.
  EXPECT_TRUE(io.PeerClosed());
  EXPECT_FALSE(io.TransportOpen());
  EXPECT_EQ(io.TakeAllInput(), "abc");
}

TEST(IdIOHandlerReadTextLine, LinesReceivedBeforeTheCloseStayReadable) {
  TScriptedIOHandler io;
  io.AddData("one\ntwo\n").AddClose();
  EXPECT_EQ(io.ReadTextLine(), "one");
  EXPECT_EQ(io.ReadTextLine(), "two");
  // The close matters only once no complete line is buffered. The second call raises again because
  // the closed state persists after the script step has been used up.
  EXPECT_THROW(io.ReadTextLine(), EIdConnClosedGracefully);
  EXPECT_THROW(io.ReadTextLine(), EIdConnClosedGracefully);
}

TEST(IdIOHandlerReadTextLine, TimeOutReturnsEmptyAndKeepsThePartialLine) {
  TScriptedIOHandler io;
  io.AddData("ab").AddTimeout().AddData("c\n");
  // An empty result is also what a blank line gives, so a caller has to check LastLineTimedOut to
  // tell the two apart. The flag is reset by the next successful read.
  EXPECT_EQ(io.ReadTextLine("\n", 1000ms), "");
  EXPECT_TRUE(io.LastLineTimedOut());
  EXPECT_EQ(io.LastReadTimeout(), TIdTimeout(1000ms));

  EXPECT_EQ(io.ReadTextLine(), "abc");  // the next read goes on from the kept bytes
  EXPECT_FALSE(io.LastLineTimedOut());
}

TEST(IdIOHandlerReadTextLine, OverallTimeOutCountsFromTheStartOfTheCall) {
  // Bytes keep arriving but no line end: with a time-out of 0 the first wait that brings data
  // already exceeds the overall limit.
  TScriptedIOHandler io;
  io.AddData("a").AddData("b\n");
  EXPECT_EQ(io.ReadTextLine("\n", 0ms), "");
  EXPECT_TRUE(io.LastLineTimedOut());
  // The "a" that arrived before the limit was reached is still buffered and is joined with the "b"
  // of the second arrival.
  EXPECT_EQ(io.ReadTextLine(), "ab");
}

TEST(IdIOHandlerReadTextLine, DefaultTimeOutIsPassedToTheTransport) {
  TScriptedIOHandler io;
  io.AddData("x\n");
  io.ReadTextLine();
  EXPECT_EQ(io.LastReadTimeout(), TIdTimeout::None());  // the handler's ReadTimeout: none
}

TEST(IdIOHandlerReadTextLine, NonEmptyLineSkipsBlankLines) {
  TScriptedIOHandler io;
  io.AddData("\r\n  \r\n\t x \r\n");
  // Blank here includes lines of spaces or tabs, and the returned line is trimmed at both ends:
  // "\t x " becomes "x".
  EXPECT_EQ(io.ReadNonEmptyLine(5), "x");
  io.AddData("\n\nlate\n");
  // The argument bounds the number of lines read. Two blank lines use up both attempts, so the
  // result is empty and "late" is not reached.
  EXPECT_EQ(io.ReadNonEmptyLine(2), "");
}

// ---- Capture -----------------------------------------------------------------------------------

TEST(IdIOHandlerCapture, LineLimit) {
  {
    TScriptedIOHandler io;
    io.SetCaptureLineLimit(2);
    io.AddData("A\r\nB\r\n\r\nbody");
    TStringList lines;
    // Starting at -1 makes a count that CaptureLines failed to set visible.
    int count = -1;
    io.CaptureLines(lines, count, "", true);
    // The blank line that ends the capture is neither stored nor counted, so exactly two lines
    // pass a limit of 2. It is consumed, however, which leaves "body" as the next input.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(io.TakeAllInput(), "body");
  }
  {
    TScriptedIOHandler io;
    io.SetCaptureLineLimit(2);
    io.AddData("A\r\nB\r\nC\r\n\r\n");
    TStringList lines;
    // The third line breaks the limit. The two lines accepted before it stay in the list.
    EXPECT_EQ(ErrorOf<EIdMaxCaptureLineExceeded>([&] { io.CaptureLines(lines, "", true); }),
              "Maximum number of line allowed exceeded");
    EXPECT_EQ(lines.Count(), 2);
    EXPECT_EQ(io.WorkLevel(TWorkMode::wmRead), 0);  // the read work was ended on the error
  }
  {
    TScriptedIOHandler io;  // 0: no limit
    io.SetCaptureLineLimit(0);
    io.AddData("1\n2\n3\n\n");
    TStringList lines;
    io.CaptureLines(lines, "", false);
    EXPECT_EQ(lines.Count(), 3);
  }
}

TEST(IdIOHandlerCapture, DotTransparencyAndTerminator) {
  TScriptedIOHandler io;
  io.AddData("..x\r\n.y\r\n...\r\n..\r\nend\r\n");
  TStringList lines;
  int count = 0;
  // With dot handling on, a line that starts with two dots loses one: "..x" becomes ".x", "..."
  // becomes ".." and ".." becomes ".". A single leading dot, as in ".y", is left alone. The
  // terminator line "end" is not part of the count of 4.
  io.CaptureLines(lines, count, "end", true);
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{".x", ".y", "..", "."}));
  EXPECT_EQ(count, 4);

  TScriptedIOHandler plain;
  plain.AddData("..x\r\n.\r\n");
  TStringList kept;
  // With dot handling off the lines are stored as received, so "..x" keeps both dots.
  plain.CaptureLines(kept, ".", false);
  EXPECT_EQ(kept.Lines(), (std::vector<std::string>{"..x"}));
}

TEST(IdIOHandlerCapture, IntoAStreamWithLineEnds) {
  TScriptedIOHandler io;
  io.AddData("a\nb\r\n\n");
  TMemoryStream stream;
  int count = 0;
  io.CaptureLines(stream, count, "", true);
  // Each captured line is written with CR LF whatever ended it on input: "a\n" becomes "a\r\n".
  // The terminating blank line adds nothing to the stream.
  EXPECT_EQ(stream.DataString(), "a\r\nb\r\n");
  EXPECT_EQ(count, 2);
}

TEST(IdIOHandlerCapture, TimedOutLineEndsTheCaptureAndIsVisible) {
  TScriptedIOHandler io;
  io.SetReadTimeout(50ms);
  io.AddData("A\r\npartial").AddTimeout();
  TStringList lines;
  // A time-out ends the capture without an exception, so the list looks like a finished one. The
  // caller must check LastLineTimedOut to learn that the terminator did not come. The unfinished
  // "partial" is not added.
  io.CaptureLines(lines, "", true);
  EXPECT_TRUE(io.LastLineTimedOut());
  EXPECT_EQ(lines.Count(), 1);
}

// ---- Byte and stream reads ---------------------------------------------------------------------

TEST(IdIOHandlerReadBytes, ExactCountWaitsForEnoughBytes) {
  TScriptedIOHandler io;
  io.AddData("ab").AddData("cd").AddData("ef");
  TIdBytes bytes = ToBytes(">");
  // The bytes are appended after the ">" already present. Three bytes need two arrivals, and the
  // surplus "d" stays buffered for the next call.
  io.ReadExactBytes(bytes, 3);
  EXPECT_EQ(BytesToString(bytes), ">abc");
  // Passing false writes from the start of the array and does not shrink it: "de" replaces the
  // first two of ">abc", which leaves "debc". A caller who reuses a longer array must go by the
  // count asked for, not by its size.
  io.ReadExactBytes(bytes, 2, false);
  EXPECT_EQ(BytesToString(bytes), "debc");
  EXPECT_EQ(io.ReadOneChar(), 'f');
}

TEST(IdIOHandlerReadBytes, TimeOutAndCloseWhileWaiting) {
  {
    TScriptedIOHandler io;
    io.AddData("ab").AddTimeout();
    TIdBytes bytes;
    EXPECT_EQ(ErrorOf<EIdReadTimeout>([&] { io.ReadExactBytes(bytes, 3); }), "Read Timeout");
    // Nothing is taken from the buffer until the full count is there, so a failed read loses no
    // data.
    EXPECT_EQ(io.TakeAllInput(), "ab");
  }
  {
    TScriptedIOHandler io;
    io.AddData("ab").AddClose();
    TIdBytes bytes;
    EXPECT_THROW(io.ReadExactBytes(bytes, 3), EIdConnClosedGracefully);
    EXPECT_TRUE(bytes.empty());
    io.ReadExactBytes(bytes, 2);  // what arrived before the close is still there
    EXPECT_EQ(BytesToString(bytes), "ab");
  }
  {
    TScriptedIOHandler io;  // -1: one read, then all that is buffered
    io.AddData("xyz").AddData("later");
    TIdBytes bytes;
    io.ReadExactBytes(bytes, -1);
    EXPECT_EQ(BytesToString(bytes), "xyz");
  }
}

TEST(IdIOHandlerReadBytes, NetworkOrderIntegers) {
  TScriptedIOHandler io;
  io.WriteNetInt32(0x01020304);
  io.WriteNetInt64(-2);
  const std::string written = io.Written();
  // The most significant byte goes first, and -2 as a 64-bit two's complement value is seven FF
  // bytes followed by FE.
  EXPECT_EQ(written.substr(0, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(written.substr(4), std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 8));

  // Feeding the written bytes back in checks that the readers undo exactly what the writers did.
  io.AddData(written);
  EXPECT_EQ(io.ReadNetInt32(), 0x01020304);
  EXPECT_EQ(io.ReadNetInt64(), -2);
}

TEST(IdIOHandlerReadIntoStream, KnownCountTakesBufferedBytesFirst) {
  TScriptedIOHandler io;
  io.AddData("line\n0123").AddData("456789XYZ");
  EXPECT_EQ(io.ReadTextLine(), "line");
  ASSERT_EQ(io.PendingInput()->Size(), 4);

  TMemoryStream stream("abc");
  stream.SetPosition(3);
  // Ten bytes are made up of the four buffered ones, "0123", and six from the second arrival.
  // Writing starts at the stream's position 3, so "abc" survives and the position ends at 13.
  io.ReadIntoStream(stream, 10);
  EXPECT_EQ(stream.DataString(), "abc0123456789");
  EXPECT_EQ(stream.Position(), 13);
  EXPECT_EQ(io.TakeAllInput(), "XYZ");
}

/// Keeps what it is given and the size of every write.
class TWriteRecorder : public TStream {
 public:
  std::int64_t Read(void* /*buffer*/, std::int64_t /*count*/) override { return 0; }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    writes.push_back(count);
    return count;
  }
  // Ignores its arguments and reports the end of the data, so the recorder works as an append-only
  // stream.
  std::int64_t Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) override {
    return static_cast<std::int64_t>(bytes.size());
  }
  // Does nothing, so resizing the stream cannot alter the recorded bytes.
  void SetSize(std::int64_t /*size*/) override {}

  std::string bytes;
  std::vector<std::int64_t> writes;
};

// A long read reaches the stream in pieces of kLargeReceiveSize however the bytes arrive, each
// transport read asking only for what the piece still misses: the bytes after the count are left
// for the next reader.
TEST(IdIOHandlerReadIntoStream, LongReadsReachTheStreamInLargePieces) {
  constexpr std::int64_t kPiece = TIdIOHandler::kLargeReceiveSize;
  std::string body(2 * kPiece + 1000, '\0');
  // The term i * 7 repeats every 256 bytes. Adding i / 4096 shifts the pattern from one 4096-byte
  // block to the next, so a misplaced block shows: byte 0 is 0 and byte 4096 is 1.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  // With everything there at once, one read per piece is enough: two large ones and the last 1000
  // bytes. With capped arrivals, the extra 3 leaves room for one shortened read at the end of each
  // large piece and one for the tail.
  const struct {
    const char* name;
    std::size_t largestArrival;  // 0: everything is there at once
    int maxReads;
  } cases[] = {{"all at once", 0, 3}, {"10,000 bytes per arrival", 10000, 2 * kPiece / 10000 + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedIOHandler io;
    io.SetLargestArrival(c.largestArrival);
    io.AddData(body + "next");
    TWriteRecorder stream;
    io.ReadIntoStream(stream, static_cast<std::int64_t>(body.size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings.
    EXPECT_TRUE(stream.bytes == body);
    EXPECT_EQ(stream.writes, (std::vector<std::int64_t>{kPiece, kPiece, 1000}));
    EXPECT_LE(io.ReadCount(), c.maxReads);
    EXPECT_EQ(io.ReadAllData(), "next");
  }
  // A short read still asks the transport for RecvBufferSize: what follows is read ahead.
  TScriptedIOHandler io;
  io.SetRecvBufferSize(8);
  io.AddData("0123456789");
  TWriteRecorder stream;
  io.ReadIntoStream(stream, 6);
  EXPECT_EQ(stream.bytes, "012345");
  // One read takes eight of the ten bytes. Six go to the stream, "67" remains buffered, and "89"
  // is still in the script, where TakeAllInput does not look.
  EXPECT_EQ(io.TakeAllInput(), "67");
}

TEST(IdIOHandlerReadIntoStream, EarlyCloseKeepsWhatArrivedAndRaises) {
  TScriptedIOHandler io;
  io.AddData("12345").AddClose();
  TMemoryStream stream("pre");
  stream.SetPosition(3);
  EXPECT_THROW(io.ReadIntoStream(stream, 10), EIdConnClosedGracefully);
  EXPECT_EQ(stream.DataString(), "pre12345");  // cut to the position reached
  // The read work begun for the transfer has to be ended on the error path too, otherwise later
  // transfers would count as nested in this one.
  EXPECT_EQ(io.WorkLevel(TWorkMode::wmRead), 0);
}

TEST(IdIOHandlerReadIntoStream, OtherErrorsAlsoKeepWhatArrived) {
  TScriptedIOHandler io;
  io.AddData("12").AddTimeout();
  TMemoryStream stream;
  // A time-out is treated like the close: the exception passes through and the two bytes that
  // arrived stay in the stream.
  EXPECT_THROW(io.ReadIntoStream(stream, 5), EIdReadTimeout);
  EXPECT_EQ(stream.DataString(), "12");
}

TEST(IdIOHandlerReadIntoStream, UntilCloseEndsQuietly) {
  TScriptedIOHandler io;
  io.SetRecvBufferSize(3);
  io.AddData("all of").AddData(" it").AddClose();
  TMemoryStream stream;
  // With no count and reading until the close requested, the close is the normal end of the data,
  // so it raises nothing.
  io.ReadIntoStream(stream, -1, true);
  EXPECT_EQ(stream.DataString(), "all of it");
}

TEST(IdIOHandlerReadIntoStream, SizePrefixedForm) {
  TScriptedIOHandler io;
  // The explicit length is needed because the literal begins with NUL bytes and would otherwise
  // make an empty string. The prefix is a 32-bit size in network order, here 3.
  io.AddData(std::string("\0\0\0\x03", 4) + "abc");
  TMemoryStream stream;
  io.ReadIntoStream(stream);
  EXPECT_EQ(stream.DataString(), "abc");

  // Large streams widen the size prefix to 64 bits. The size of 2 takes "gh" and leaves "i", and
  // the data is added at the stream's current position, behind "abc".
  io.SetUseLargeStreams(true);
  io.AddData(std::string("\0\0\0\0\0\0\0\x02", 8) + "ghi");
  io.ReadIntoStream(stream);
  EXPECT_EQ(stream.DataString(), "abcgh");
  EXPECT_EQ(io.TakeAllInput(), "i");
}

TEST(IdIOHandlerReadIntoStream, ReportsReadWorkWithTheCount) {
  TScriptedIOHandler io;
  TIdComponent connection;
  io.SetWorkForwardTo(&connection);
  std::int64_t expected = -1;
  std::int64_t done = 0;
  int ends = 0;
  connection.OnWorkBegin = [&](TIdComponent&, TWorkMode, std::int64_t max) { expected = max; };
  // The count passed to OnWork is a running total, not the size of the latest step, so the last
  // value stored must equal the announced maximum.
  connection.OnWork = [&](TIdComponent&, TWorkMode, std::int64_t count) { done = count; };
  connection.OnWorkEnd = [&](TIdComponent&, TWorkMode) { ++ends; };
  io.AddData("0123456789");
  TMemoryStream stream;
  io.ReadIntoStream(stream, 10);
  EXPECT_EQ(expected, 10);
  EXPECT_EQ(done, 10);
  EXPECT_EQ(ends, 1);
}

TEST(IdIOHandlerReadAll, CollectsUntilTheCloseThroughTimeOuts) {
  TScriptedIOHandler io;
  // A time-out in the middle does not end ReadAllData. It goes on waiting until the peer closes.
  io.AddData("one ").AddTimeout().AddData("two").AddClose();
  EXPECT_EQ(io.ReadAllData(), "one two");
}

// ---- Writing -----------------------------------------------------------------------------------

TEST(IdIOHandlerWrite, TextAndLines) {
  TScriptedIOHandler io;
  // Empty text causes no send at all, whereas an empty line still sends its CR LF.
  io.WriteText("");
  EXPECT_TRUE(io.Sends().empty());
  io.WriteTextLine("");
  io.WriteTextLine("abc");
  io.WriteText("\xE9\x00x");  // bytes pass unchanged (the embedded NUL ends this literal)
  io.WriteOneChar('\0');
  EXPECT_EQ(io.Sends(), (std::vector<std::string>{"\r\n", "abc\r\n", "\xE9", std::string(1, '\0')}));
}

TEST(IdIOHandlerWrite, HeaderAndSmallBodyLeaveInOneSend) {
  TScriptedIOHandler io;
  TMemoryStream body("<html>hi</html>");
  body.SetPosition(5);  // a size of 0 means the whole stream from its start
  io.BeginWriteBuffering();
  io.WriteTextLine("HTTP/1.1 200 OK");
  io.WriteTextLine("Content-Length: 15");
  io.WriteTextLine("");
  io.WriteStreamData(body);
  EXPECT_TRUE(io.Sends().empty());
  io.EndWriteBuffering();
  EXPECT_EQ(io.Sends(),
            (std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n<html>hi</html>"}));
  EXPECT_FALSE(io.WriteBufferingActive());
}

TEST(IdIOHandlerWrite, LargeBufferedStreamGrowsTheBufferOnce) {
  TScriptedIOHandler io;
  // Copying 100000 bytes through a 4096-byte send buffer takes 25 chunks. The buffer must make
  // room for the whole stream up front: 4 bytes for "head", the 100000, and one spare growth
  // chunk.
  io.SetSendBufferSize(4096);
  TMemoryStream body(std::string(100000, 'b'));
  io.BeginWriteBuffering();
  io.WriteText("head");
  io.WriteStreamData(body);
  // Growing by the fixed spare amount per chunk would copy the held bytes again for every chunk.
  EXPECT_EQ(io.PendingOutput()->Capacity(), 4 + 100000 + TIdBuffer::kDefaultGrowthChunk);
  io.EndWriteBuffering();
  ASSERT_EQ(io.Sends().size(), 1u);
  EXPECT_EQ(io.Sends()[0], "head" + std::string(100000, 'b'));
}

TEST(IdIOHandlerWrite, ThresholdSendsThatManyBytesAtOnce) {
  TScriptedIOHandler io;
  io.BeginWriteBuffering(100);
  // The write passes the threshold once and sends a single block of 100. The other 150 bytes stay
  // held, although that is still above the threshold, until buffering ends.
  io.WriteText(std::string(250, 'x'));
  ASSERT_EQ(io.Sends().size(), 1u);
  EXPECT_EQ(io.Sends()[0].size(), 100u);
  EXPECT_EQ(io.PendingOutput()->Size(), 150);
  io.EndWriteBuffering();
  ASSERT_EQ(io.Sends().size(), 2u);
  EXPECT_EQ(io.Sends()[1].size(), 150u);
}

TEST(IdIOHandlerWrite, CancelDiscardAndRestart) {
  TScriptedIOHandler io;
  io.BeginWriteBuffering();
  io.WriteText("dropped");
  io.BeginWriteBuffering();  // a second begin empties the buffer and keeps buffering
  io.WriteText("kept");
  // Sends the first two bytes, "ke", and keeps buffering. The discard then drops "pt" but leaves
  // the section open, so "!" goes out with EndWriteBuffering.
  io.FlushWriteBuffer(2);
  io.DiscardWriteBuffer();
  io.WriteText("!");
  io.EndWriteBuffering();
  io.BeginWriteBuffering();
  io.WriteText("cancelled");
  io.CancelWriteBuffering();
  EXPECT_FALSE(io.WriteBufferingActive());
  EXPECT_EQ(io.Sends(), (std::vector<std::string>{"ke", "!"}));
}

TEST(IdIOHandlerWrite, FailedSendStillEndsBuffering) {
  TScriptedIOHandler io;
  // With 0 the very first transport operation fails. WriteText only fills the buffer here, so the
  // error surfaces in EndWriteBuffering.
  io.FailAfter(0, EIdClosedSocket("Disconnected."));
  io.BeginWriteBuffering();
  io.WriteText("data");
  EXPECT_THROW(io.EndWriteBuffering(), EIdClosedSocket);
  // Had buffering stayed active after the failure, later writes would be collected instead of
  // sent.
  EXPECT_FALSE(io.WriteBufferingActive());
}

TEST(IdIOHandlerWrite, TextLinesInOnePieceAndInsideABufferedSection) {
  TStringList lines;
  lines.Add("a");
  lines.Add("b");
  {
    TScriptedIOHandler io;
    // Passing true puts the number of lines, not of bytes, in front as a 32-bit value. Prefix and
    // lines leave together in one send.
    io.WriteTextLines(lines, true);
    EXPECT_EQ(io.Sends(), (std::vector<std::string>{std::string("\0\0\0\x02", 4) + "a\r\nb\r\n"}));
  }
  {
    TScriptedIOHandler io;
    io.BeginWriteBuffering();
    io.WriteText("head\r\n");
    io.WriteTextLines(lines);  // joins the open section instead of discarding it
    EXPECT_TRUE(io.WriteBufferingActive());
    io.EndWriteBuffering();
    EXPECT_EQ(io.Sends(), (std::vector<std::string>{"head\r\na\r\nb\r\n"}));
  }
}

TEST(IdIOHandlerWrite, StreamRangesAndChunks) {
  struct Case {
    std::int64_t position;
    std::int64_t size;
    const char* sent;
  };
  const Case cases[] = {
      {3, -1, "3456789"},    // the rest from the position
      {3, 0, "0123456789"},  // the whole stream from its start
      {3, 4, "3456"},        // that many from the position
  };
  for (const Case& c : cases) {
    TScriptedIOHandler io;
    // A small send buffer forces the ten bytes into several sends, none of which may be larger
    // than 4 bytes.
    io.SetSendBufferSize(4);
    TMemoryStream stream("0123456789");
    stream.SetPosition(c.position);
    io.WriteStreamData(stream, c.size);
    EXPECT_EQ(io.Written(), c.sent);
    for (const std::string& piece : io.Sends()) EXPECT_LE(piece.size(), 4u);
  }
}

TEST(IdIOHandlerWrite, StreamSizePrefixAndShortStream) {
  TScriptedIOHandler io;
  TMemoryStream stream("xyz");
  io.WriteStreamData(stream, 0, true);
  EXPECT_EQ(io.Written(), std::string("\0\0\0\x03", 4) + "xyz");

  TMemoryStream shortStream("ab");
  // Five bytes are asked for and the stream holds two, so the shortfall is raised rather than
  // passed off as a complete write.
  EXPECT_EQ(ErrorOf<EIdNoDataToRead>([&] { io.WriteStreamData(shortStream, 5); }), "No data to read.");
  EXPECT_EQ(io.WorkLevel(TWorkMode::wmWrite), 0);

  // Buffered, the stream is read straight into the write buffer; the shortfall still raises.
  TMemoryStream shortAgain("ab");
  io.ClearWritten();
  io.BeginWriteBuffering();
  EXPECT_THROW(io.WriteStreamData(shortAgain, 5), EIdNoDataToRead);
  // The two bytes read before the shortfall remain in the write buffer and are sent here. A caller
  // that does not want them has to cancel or discard instead.
  io.EndWriteBuffering();
  EXPECT_EQ(io.Written(), "ab");
}

// A stream that claims to be larger than a 32-bit size.
class HugeStream : public TStream {
 public:
  // Delivers nothing, so a copy that gets past the size check stops at its first read instead of
  // producing three billion bytes.
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t count) override { return count; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
  // Above the signed 32-bit maximum of 2147483647, yet below 4294967296, so the limit under test
  // is the signed one.
  std::int64_t Size() override { return 3000000000LL; }
  void SetSize(std::int64_t) override {}
};

TEST(IdIOHandlerWrite, LargeStreamNeedsLargeStreams) {
  TScriptedIOHandler io;
  HugeStream huge;
  EXPECT_THROW(io.WriteStreamData(huge), EIdIoHandlerRequiresLargeStream);
  io.SetUseLargeStreams(true);
  EXPECT_THROW(io.WriteStreamData(huge), EIdNoDataToRead);  // passes the size check, then reads nothing
}

TEST(IdIOHandlerWrite, FileContents) {
  // The process id in the folder name keeps test runs going on at the same time from sharing
  // files.
  const auto folder =
      std::filesystem::temp_directory_path() / ("IdIOHandler_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "page.html";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the handler opens it.
  std::ofstream(file, std::ios::binary) << std::string(70000, 'p');

  TScriptedIOHandler io;
  EXPECT_EQ(io.WriteFileContents(file.string()), 70000);
  EXPECT_EQ(io.Written(), std::string(70000, 'p'));
  // 70000 bytes are two full chunks of 32768 and a last one of 4464.
  EXPECT_EQ(io.Sends().size(), 3u);  // 32768-byte chunks

  const std::string missing = (folder / "missing.html").string();
  EXPECT_EQ(ErrorOf<EIdFileNotFound>([&] { io.WriteFileContents(missing); }),
            "File \"" + missing + "\" not found");
  EXPECT_THROW(io.WriteFileContents(folder.string()), EIdFileNotFound);  // a folder is not a file
  std::filesystem::remove_all(folder);
}

TEST(IdIOHandlerWrite, WritesRaiseAtOnceAfterThePeerClosed) {
  TScriptedIOHandler io;
  io.AddData("unread").AddClose();
  // Reading to the end is what makes the handler notice the close. The write below then raises
  // without reaching the transport.
  io.ReadAllData();
  io.AddData("more");  // even with unread input a write raises
  EXPECT_THROW(io.WriteText("x"), EIdConnClosedGracefully);
  EXPECT_TRUE(io.Sends().empty());

  TScriptedIOHandler refusing;
  // Here no read has seen a close. The write itself finds out that the peer is gone, raises the
  // same exception and records the closed state.
  refusing.SetPeerRefusesWrites(true);
  EXPECT_THROW(refusing.WriteText("x"), EIdConnClosedGracefully);
  EXPECT_TRUE(refusing.PeerClosed());
}

// ---- State -------------------------------------------------------------------------------------

TEST(IdIOHandlerState, OpenCloseAndConnected) {
  // Passing false leaves the transport closed, and the input buffer does not exist until
  // OpenTransport creates it. Code that uses PendingInput must allow for null.
  TScriptedIOHandler io(false);
  EXPECT_FALSE(io.IsOpen());
  EXPECT_EQ(io.PendingInput(), nullptr);
  EXPECT_FALSE(io.IsConnected());
  io.OpenTransport();
  EXPECT_TRUE(io.IsOpen());
  ASSERT_NE(io.PendingInput(), nullptr);
  EXPECT_NE(io.ReceiveStage(), nullptr);
  EXPECT_TRUE(io.IsConnected());

  io.AddData("left\n").AddClose();
  EXPECT_EQ(io.ReadTextLine(), "left");
  EXPECT_THROW(io.ReadTextLine(), EIdConnClosedGracefully);
  EXPECT_FALSE(io.IsConnected());  // closed and nothing left to read
  EXPECT_FALSE(io.IsOpen());

  io.OpenTransport();  // reopening starts afresh
  EXPECT_FALSE(io.PeerClosed());
  EXPECT_TRUE(io.IsConnected());
}

TEST(IdIOHandlerState, PeerCloseRaisesDisconnectedStatusOnce) {
  TScriptedIOHandler io;
  std::vector<std::string> statuses;
  io.OnStatus = [&](TIdComponent&, TIdStatus, const std::string& text) { statuses.push_back(text); };
  io.AddData("x").AddClose();
  EXPECT_THROW(io.ReadTextLine(), EIdConnClosedGracefully);
  EXPECT_THROW(io.ReadTextLine(), EIdConnClosedGracefully);
  // Both reads raise, but the status event and the closing of the transport happen on the first
  // one alone.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Disconnected."}));
  EXPECT_EQ(io.CloseCount(), 1);
}

TEST(IdIOHandlerState, ConsumedInputIsReportedAsReadWork) {
  TScriptedIOHandler io;
  TIdComponent connection;
  io.SetWorkForwardTo(&connection);
  std::int64_t total = 0;
  connection.OnWork = [&](TIdComponent&, TWorkMode mode, std::int64_t count) {
    // The total covers consumed bytes including line ends: "a\n" and "b\n" count two each and the
    // closing "\n" one, which makes 5.
    if (mode == TWorkMode::wmRead) total = count;
  };
  io.AddData("a\nb\n\n");
  TStringList lines;
  io.CaptureLines(lines, "", false);
  EXPECT_EQ(total, 5);
}

TEST(IdIOHandlerState, FailAfterOperations) {
  TScriptedIOHandler io;
  // Two reads succeed, bringing "a" and "b", and the third raises. The failure is lasting: the
  // write that follows raises as well, while the bytes already received stay readable.
  io.FailAfter(2, EIdClosedSocket("Disconnected."));
  io.AddData("a").AddData("b").AddData("c\n");
  EXPECT_EQ(ErrorOf<EIdClosedSocket>([&] { io.ReadTextLine(); }), "Disconnected.");
  EXPECT_EQ(io.TakeAllInput(), "ab");
  EXPECT_THROW(io.WriteText("x"), EIdClosedSocket);
}

TEST(IdIOHandlerState, ScriptedErrorStep) {
  TScriptedIOHandler io;
  io.AddData("a").AddError(EIdReadTimeout("Read Timeout")).AddData("b\n");
  EXPECT_THROW(io.ReadTextLine(), EIdReadTimeout);
  // A scripted error is used up once raised, unlike FailAfter, so the next read goes on with "b\n"
  // and joins it to the kept "a".
  EXPECT_EQ(io.ReadTextLine(), "ab");
}

// ---- Intercept ---------------------------------------------------------------------------------

TEST(IdIOHandlerIntercept, ChainOrderOnReceiveAndSend) {
  std::vector<std::string> order;
  TIdConnectionIntercept outer;
  TIdConnectionIntercept inner;
  // The handler knows just the outer intercept, which passes data on to the inner one. The inner
  // one is therefore nearest the transport: it sees received bytes first and sent bytes last.
  outer.SetIntercept(&inner);
  outer.OnReceive = [&](TIdConnectionIntercept&, TIdBytes& bytes) {
    order.push_back("outer receive " + BytesToString(bytes));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(UpCaseChar(static_cast<char>(b)));
  };
  inner.OnReceive = [&](TIdConnectionIntercept&, TIdBytes& bytes) {
    order.push_back("inner receive " + BytesToString(bytes));
    bytes.push_back('!');
  };
  outer.OnSend = [&](TIdConnectionIntercept&, TIdBytes& bytes) {
    order.push_back("outer send " + BytesToString(bytes));
    bytes.insert(bytes.begin(), '<');
  };
  inner.OnSend = [&](TIdConnectionIntercept&, TIdBytes& bytes) {
    order.push_back("inner send " + BytesToString(bytes));
    bytes.push_back('>');
  };

  TScriptedIOHandler io;
  io.SetIntercept(&outer);
  io.AddData("hi\n");
  // The inner intercept turns "hi\n" into "hi\n!", then the outer one makes it "HI\n!". The line
  // ends at the LF, and the added "!" is left over as input.
  EXPECT_EQ(io.ReadTextLine(), "HI");
  EXPECT_EQ(io.TakeAllInput(), "!");
  io.WriteText("out");
  // Sending runs the other way: the outer intercept makes "<out" and the inner one completes it to
  // "<out>".
  EXPECT_EQ(io.Written(), "<out>");
  EXPECT_EQ(order, (std::vector<std::string>{"inner receive hi\n", "outer receive hi\n!", "outer send out",
                                             "inner send <out"}));
}

TEST(IdIOHandlerIntercept, ConnectDisconnectOrderAndCircularLinks) {
  std::vector<std::string> order;
  TIdConnectionIntercept a;
  TIdConnectionIntercept b;
  TIdConnectionIntercept c;
  a.SetIntercept(&b);
  b.SetIntercept(&c);
  // Linking c back to a would close the loop a, b, c. The link is refused before it is stored, so
  // c still has no intercept afterwards. An intercept linked to itself is the shortest such loop.
  EXPECT_THROW(c.SetIntercept(&a), EIdInterceptCircularLink);
  EXPECT_THROW(a.SetIntercept(&a), EIdInterceptCircularLink);
  EXPECT_EQ(c.Intercept(), nullptr);

  a.OnConnect = [&](TIdConnectionIntercept&) { order.push_back("a connect"); };
  b.OnConnect = [&](TIdConnectionIntercept&) { order.push_back("b connect"); };
  a.OnDisconnect = [&](TIdConnectionIntercept&) { order.push_back("a disconnect"); };
  b.OnDisconnect = [&](TIdConnectionIntercept&) { order.push_back("b disconnect"); };

  TScriptedIOHandler io;
  TIdComponent connection;
  io.SetIntercept(&a);
  // The connection is handed down the chain, so b receives it too. Connecting runs from the outer
  // intercept inwards and disconnecting from the inner one outwards.
  a.Connect(&connection);
  EXPECT_EQ(b.Connection(), &connection);
  io.CloseTransport();  // the handler tells its intercept
  EXPECT_EQ(order, (std::vector<std::string>{"a connect", "b connect", "b disconnect", "a disconnect"}));
  EXPECT_EQ(a.Connection(), nullptr);
}

TEST(IdIOHandlerIntercept, DestroyedInterceptIsForgotten) {
  TScriptedIOHandler io;
  auto first = std::make_unique<TIdConnectionIntercept>();
  auto second = std::make_unique<TIdConnectionIntercept>();
  first->SetIntercept(second.get());
  io.SetIntercept(first.get());
  // Destroying an intercept clears the pointer held by whoever links to it, whether that is
  // another intercept or the handler. Without this the write below would go through a dangling
  // pointer.
  second.reset();
  EXPECT_EQ(first->Intercept(), nullptr);
  first.reset();
  EXPECT_EQ(io.Intercept(), nullptr);
  io.WriteText("plain");
  EXPECT_EQ(io.Written(), "plain");
}

}  // namespace
}  // namespace httpserver
