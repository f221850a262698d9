/*
 * Feeds multipart bodies to a streaming reader and checks that the result does not depend on how
 * the bytes were cut. RecordingHandlers give each file part a stream that writes into a
 * TFileRecord; Feed gathers these records, the fields and the error status into a TOutcome, and
 * Describe turns that into text that two runs can be compared by. FeedEveryWay feeds the body
 * whole, then in the cuts from Splits, and returns the whole run for exact checks. Other tests
 * call the part-head and boundary parsers directly, or drive a reader by hand to see errors from
 * handlers and the engine's stream calls.
 */
#include "app/sharing/MultipartReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/MultipartHead.h"
#include "platform/SysUtils.h"

namespace httpserver {
namespace {

using namespace std::string_literals;

/// One file part as the handlers saw it.
struct TFileRecord {
  TMultipartPartHead Head;
  std::optional<std::string> ReplaceAtBegin;  // Field("replace") when OnFileBegin ran
  bool Skipped = false;
  std::string Bytes;
  int Writes = 0;
  bool Ended = false;      // handed to OnFileEnd
  bool Destroyed = false;  // its stream is gone
};

/// A part's stream that records what it is given and when it is destroyed.
class TRecordingStream : public TStream {
 public:
  explicit TRecordingStream(TFileRecord& record) : record_(record) {}
  // The record must outlive the stream, because the destructor still writes to it. This is how a
  // test sees a stream that went away without OnFileEnd.
  ~TRecordingStream() override { record_.Destroyed = true; }
  std::int64_t Read(void* /*buffer*/, std::int64_t /*count*/) override { return 0; }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    // A count of 0 reports a failed write without throwing here; the failure test expects it to
    // come out of the reader as EStreamError.
    if (failWrites_) return 0;
    record_.Bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    ++record_.Writes;
    return count;
  }
  std::int64_t Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) override {
    // Every seek answers with the end of the bytes taken, whatever was asked.
    return static_cast<std::int64_t>(record_.Bytes.size());
  }
  void SetSize(std::int64_t /*size*/) override {}
  TFileRecord& Record() { return record_; }
  void FailWrites() { failWrites_ = true; }

 private:
  TFileRecord& record_;
  bool failWrites_ = false;
};

// What one run of Feed produced. Fields is filled only after Finish succeeds, so a refused body
// shows a status and no fields, while Files keeps what reached the handlers in both cases.
struct TOutcome {
  std::vector<std::pair<std::string, std::string>> Fields;
  // Held by pointer so that a record keeps its address while the vector grows; the streams hold
  // references to it.
  std::vector<std::unique_ptr<TFileRecord>> Files;
  int Status = 0;  // EMultipartError's status, 0 when the body was taken
};

/// Handlers that record every file part in `outcome`; a file named "skip.me" is skipped.
TMultipartReader::THandlers RecordingHandlers(TOutcome& outcome, TMultipartReader*& reader) {
  // The handlers are needed to construct the reader, so they take a reference to a pointer that is
  // filled in afterwards. It must be set before the first byte is fed.
  TMultipartReader::THandlers handlers;
  handlers.OnFileBegin = [&outcome, &reader](const TMultipartPartHead& head) -> std::unique_ptr<TStream> {
    // The record is added before the decision to skip, so a skipped file keeps its place in Files.
    TFileRecord& record = *outcome.Files.emplace_back(std::make_unique<TFileRecord>());
    record.Head = head;
    record.ReplaceAtBegin = reader->Field("replace");
    record.Skipped = head.FileName == "skip.me";
    if (record.Skipped) return nullptr;
    return std::make_unique<TRecordingStream>(record);
  };
  handlers.OnFileEnd = [](const TMultipartPartHead& head, std::unique_ptr<TStream> stream) {
    // The record is found through the stream, which must therefore be one that OnFileBegin made;
    // another type would throw std::bad_cast. A skipped part must not come here, since the stream
    // is dereferenced.
    TFileRecord& record = dynamic_cast<TRecordingStream&>(*stream).Record();
    EXPECT_EQ(head.FileName, record.Head.FileName);
    record.Ended = true;
  };
  return handlers;
}

/// Feeds `body` in pieces of the given sizes, then finishes it.
TOutcome Feed(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& pieces,
              const TMultipartLimits& limits = {}) {
  // Declared outside the try block so that it outlives the reader: streams the reader still holds
  // write to these records when they are destroyed.
  TOutcome outcome;
  TMultipartReader* self = nullptr;
  try {
    TMultipartReader reader(std::string(boundary), RecordingHandlers(outcome, self), limits);
    self = &reader;
    std::size_t offset = 0;
    for (const std::size_t piece : pieces) {
      reader.WriteBuffer(body.data() + offset, static_cast<std::int64_t>(piece));
      offset += piece;
    }
    reader.Finish();
    outcome.Fields = reader.Fields();
  } catch (const EMultipartError& error) {
    // The reader was destroyed as the exception left the try block, so the fate of every
    // unfinished part is already recorded. Fields stays empty.
    outcome.Status = error.Status();
  }
  return outcome;
}

// Makes CR and LF visible, which keeps each entry of Describe on one line and shows a lost or
// extra line end in a failure message. Other bytes, NUL included, pass unchanged.
std::string Escaped(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

/// The outcome as comparable text, every stream's fate included.
std::string Describe(const TOutcome& outcome) {
  // Writes has no place in this text, because the number of writes may differ between splits while
  // the bytes must not.
  std::string text = "status " + std::to_string(outcome.Status) + "\n";
  for (const auto& [name, value] : outcome.Fields) text += "field " + name + "=" + Escaped(value) + "\n";
  for (const auto& file : outcome.Files) {
    // A file neither skipped nor handed to OnFileEnd counts as dropped, as when the body is
    // refused inside it. A missing file name reads "(none)" and an empty one "[]", so the two stay
    // apart.
    text += "file " + file->Head.FieldName + " [" + file->Head.FileName.value_or("(none)") + "] " +
            file->Head.ContentType + " replace=" + file->ReplaceAtBegin.value_or("(none)") +
            (file->Skipped ? " skipped"
             : file->Ended ? " ended"
                           : " dropped") +
            (file->Skipped || file->Destroyed ? "" : " LEAKED") + " bytes=" + Escaped(file->Bytes) + "\n";
  }
  return text;
}

/// Ways to cut a body of `size` bytes: whole, byte by byte, at every single point, and at random.
std::vector<std::vector<std::size_t>> Splits(std::size_t size) {
  // A size of n gives n + 41 splits: the whole, single bytes, n - 1 cuts in two and 40 random
  // ones. A size of 3 starts with {3}, {1,1,1}, {1,2} and {2,1}.
  std::vector<std::vector<std::size_t>> splits{{size}, std::vector<std::size_t>(size, 1)};
  for (std::size_t first = 1; first < size; ++first) splits.push_back({first, size - first});
  std::mt19937 random(20261218);
  for (std::size_t round = 1; round <= 40; ++round) {
    // The longest possible piece grows with the rounds from 3 bytes to 120, so both tiny pieces
    // and pieces holding whole lines occur.
    std::uniform_int_distribution<std::size_t> length(1, round * 3);
    std::vector<std::size_t> pieces;
    // The loop step reads the piece just pushed. Capping a piece at what is left makes the sum
    // exact: 10 bytes with draws of 3, 2, 3 and 3 give pieces of 3, 2, 3 and 2.
    for (std::size_t left = size; left > 0; left -= pieces.back())
      pieces.push_back(std::min(left, length(random)));
    splits.push_back(std::move(pieces));
  }
  return splits;
}

/// Feeds the body whole, then checks that every other split gives the same outcome.
TOutcome FeedEveryWay(std::string_view boundary, std::string_view body, const TMultipartLimits& limits = {}) {
  TOutcome whole = Feed(boundary, body, {body.size()}, limits);
  const std::string expected = Describe(whole);
  // Looking for a leak in the whole run is enough, since another run that leaks would differ from
  // this text and fail below.
  EXPECT_EQ(expected.find("LEAKED"), std::string::npos) << expected;
  for (const auto& pieces : Splits(body.size())) {
    const std::string got = Describe(Feed(boundary, body, pieces, limits));
    if (got != expected) {
      ADD_FAILURE() << "split into " << pieces.size() << " pieces (first " << pieces.front() << "):\n"
                    << got << "whole:\n"
                    << expected;
      break;
    }
  }
  return whole;
}

TEST(TMultipartReader, ChromiumFormWithFieldsAndFiles) {
  const std::string boundary = "----WebKitFormBoundaryAbC123xyZ987QwE";
  // The s suffix keeps the full length; without it the string would end at the NUL byte. The bytes
  // come close to a delimiter, with five dashes where six are needed, and end in a CR that stands
  // right before the CR LF of the real one.
  const std::string binary = "\r\r\n\n\0\xff--\r\n-----WebKitFormBoundaryAbC\r"s;
  // The CR LF before a delimiter belongs to the delimiter: "beta\r\n\r\n" leaves "beta\r\n" as
  // content, and empty.bin, with only a CR LF after its headers, has none.
  const std::string body =
      "------WebKitFormBoundaryAbC123xyZ987QwE\r\n"
      "Content-Disposition: form-data; name=\"replace\"\r\n"
      "\r\n"
      "1\r\n"
      "------WebKitFormBoundaryAbC123xyZ987QwE\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"folder/sub/a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "alpha\r\nbeta\r\n\r\n"
      "------WebKitFormBoundaryAbC123xyZ987QwE\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"empty.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "\r\n"
      "------WebKitFormBoundaryAbC123xyZ987QwE\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"say %22hi%22 \\\"bye\\\" \\\\.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      binary +
      "\r\n"
      "------WebKitFormBoundaryAbC123xyZ987QwE\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "two\r\nlines\r\n"
      "------WebKitFormBoundaryAbC123xyZ987QwE--\r\n";

  const TOutcome outcome = FeedEveryWay(boundary, body);
  EXPECT_EQ(outcome.Status, 0);
  EXPECT_EQ(outcome.Fields,
            (std::vector<std::pair<std::string, std::string>>{{"replace", "1"}, {"note", "two\r\nlines"}}));
  ASSERT_EQ(outcome.Files.size(), 3u);
  // Backslash escapes in a quoted file name are undone, but percent sequences stay as they came.
  const std::vector<std::string> names{"folder/sub/a.txt", "empty.bin", "say %22hi%22 \"bye\" \\.bin"};
  const std::vector<std::string> contents{"alpha\r\nbeta\r\n", "", binary};
  for (std::size_t i = 0; i < 3; ++i) {
    const TFileRecord& file = *outcome.Files[i];
    EXPECT_EQ(file.Head.FieldName, "files");
    EXPECT_EQ(file.Head.FileName, names[i]);
    EXPECT_EQ(file.Bytes, contents[i]);
    EXPECT_TRUE(file.Ended);
    EXPECT_EQ(file.ReplaceAtBegin, "1");  // the field before the files is known when they begin
    EXPECT_LE(file.Writes, 1);            // fed whole, each file's bytes go on in one write
  }
  EXPECT_EQ(outcome.Files[0]->Head.ContentType, "text/plain");
}

TEST(TMultipartReader, CurlFormWithSkippedFile) {
  const std::string boundary = "------------------------d74496d66958873e";
  const std::string body =
      "--------------------------d74496d66958873e\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"report.csv\"\r\n"
      "Content-Type: text/csv\r\n"
      "\r\n"
      "a,b\n1,2\n\r\n"
      "--------------------------d74496d66958873e\r\n"
      "Content-Disposition: form-data; name=\"other\"; filename=\"skip.me\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "not kept\r\n"
      "--------------------------d74496d66958873e\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "unnamed\r\n"
      "--------------------------d74496d66958873e--\r\n";

  const TOutcome outcome = FeedEveryWay(boundary, body);
  EXPECT_EQ(outcome.Status, 0);
  EXPECT_TRUE(outcome.Fields.empty());
  ASSERT_EQ(outcome.Files.size(), 3u);
  EXPECT_EQ(outcome.Files[0]->Bytes, "a,b\n1,2\n");
  EXPECT_EQ(outcome.Files[0]->Head.ContentType, "text/csv");
  // The null stream from OnFileBegin makes the reader pass over this part's bytes; the third file
  // shows that it finds its place again afterwards.
  EXPECT_TRUE(outcome.Files[1]->Skipped);
  EXPECT_EQ(outcome.Files[2]->Head.FileName, "");  // an empty file name is still a file part
  EXPECT_EQ(outcome.Files[2]->Bytes, "unnamed");
}

TEST(TMultipartReader, PreamblePaddingFoldingExtendedNameAndEpilogue) {
  // The delimiter text inside the preamble does not count because it does not start a line. Blanks
  // may follow a delimiter, header and parameter names match in either letter case, and a line
  // that starts with a tab continues the one before.
  const std::string body =
      "A preamble is ignored, --simple boundary in it too.\r\n"
      "--simple boundary  \t\r\n"
      "content-disposition: FORM-DATA; NAME=title\r\n"
      "\r\n"
      "Holiday\r\n"
      "--simple boundary\r\n"
      "Content-Disposition: form-data; name=\"photo\";\r\n"
      "\tfilename=\"fallback.jpg\"; FILENAME*=UTF-8''%C3%A9t%C3%A9%20%E2%82%AC.jpg\r\n"
      "Content-Type: image/jpeg\r\n"
      "X-Other: ignored\r\n"
      "\r\n"
      "JPEG\r\n"
      "--simple boundary-- \r\n"
      "An epilogue is ignored, even\r\n--simple boundary\r\nand junk.";

  const TOutcome outcome = FeedEveryWay("simple boundary", body);
  // Nothing after the closing delimiter is parsed, so the delimiter line in the epilogue neither
  // starts a part nor causes an error.
  EXPECT_EQ(outcome.Status, 0);
  EXPECT_EQ(outcome.Fields, (std::vector<std::pair<std::string, std::string>>{{"title", "Holiday"}}));
  ASSERT_EQ(outcome.Files.size(), 1u);
  // The extended filename* wins over the plain filename. Its percent sequences are UTF-8 bytes:
  // %C3%A9 is an e with an acute accent, %20 a space and %E2%82%AC the euro sign.
  EXPECT_EQ(outcome.Files[0]->Head.FileName, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.jpg");
  EXPECT_EQ(outcome.Files[0]->Bytes, "JPEG");
}

TEST(TMultipartReader, ContentNearTheDelimiterStaysContent) {
  // Each piece is close to the delimiter "\r\n--XyZ" without being it.
  const std::vector<std::string> contents{
      "\r\n--Xy", "\r\n--X\r\n--Xy\r\r\n--X", "\r\r\r\n\n\n\r\n-", "--XyZ--", "a\r\n", "\r",
      "\n--XyZ",  "\r\n-\r\n--\r\n--X"};
  // With "--XyZ--" the content follows the CR LF of the headers' empty line, which must not be
  // taken as the start of a delimiter. With "\r" the body has CR CR LF, and the first CR has to be
  // given back as content.
  for (const std::string& content : contents) {
    const std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" +
        content +
        "\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"v\"\r\n\r\n" +
        content + "\r\n--XyZ--";
    SCOPED_TRACE(Escaped(content));
    const TOutcome outcome = FeedEveryWay("XyZ", body);
    EXPECT_EQ(outcome.Status, 0);
    ASSERT_EQ(outcome.Files.size(), 1u);
    EXPECT_EQ(outcome.Files[0]->Bytes, content);
    EXPECT_EQ(outcome.Fields, (std::vector<std::pair<std::string, std::string>>{{"v", content}}));
  }
}

TEST(TMultipartReader, LargeFileGoesOnAsItArrives) {
  // Content made of pieces of the delimiter and line ends, so that many piece edges fall inside
  // something that looks like the start of a delimiter.
  const std::string boundary = "q1w2e3r4";
  // Twelve bytes: CR, LF, two dashes and the eight of the boundary. An unfinished start of it is
  // therefore 11 bytes at most.
  const std::string delimiter = "\r\n--" + boundary;
  // No sequence of these tokens can form the delimiter: the longest start stops at "q1w2e3" and no
  // token begins with "r", so the content holds no early end.
  const std::vector<std::string> tokens{"\r", "\n", "-", "\r\n--q1w2e3", "\r\n--q", "x", "\0\1\2\3\4\5\6\7"s};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  std::string content;
  while (content.size() < 1024 * 1024) content += tokens[pick(random)];
  const std::string head =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
  const std::string body = head + content + delimiter + "--\r\n";

  TFileRecord record;
  TMultipartReader::THandlers handlers;
  handlers.OnFileBegin = [&record](const TMultipartPartHead&) {
    return std::make_unique<TRecordingStream>(record);
  };
  handlers.OnFileEnd = [&record](const TMultipartPartHead&, std::unique_ptr<TStream>) {
    record.Ended = true;
  };
  TMultipartReader reader(boundary, handlers);
  std::uniform_int_distribution<std::size_t> pieceSize(1, 64 * 1024);
  for (std::size_t offset = 0; offset < body.size();) {
    const std::size_t piece = std::min(pieceSize(random), body.size() - offset);
    const int writesBefore = record.Writes;
    reader.WriteBuffer(body.data() + offset, static_cast<std::int64_t>(piece));
    offset += piece;
    // Held back: only what may be the start of the delimiter; and one write for the piece, one
    // more for a tail held from the piece before.
    const std::size_t contentSoFar = std::min(content.size(), offset - std::min(offset, head.size()));
    // contentSoFar is 0 while the offset is inside the head, and stops at the content's size once
    // the closing delimiter arrives. The inner min keeps the unsigned difference from wrapping. A
    // piece that ends in "\r\n--q1w2e3" may leave 10 bytes unwritten, still under 12.
    EXPECT_LT(contentSoFar - std::min(contentSoFar, record.Bytes.size()), delimiter.size());
    EXPECT_LE(record.Writes - writesBefore, 2);
  }
  reader.Finish();
  EXPECT_TRUE(record.Ended);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a mebibyte each.
  EXPECT_TRUE(record.Bytes == content);
  EXPECT_EQ(reader.Size(), static_cast<std::int64_t>(body.size()));
}

// One body for the boundary "XyZ". Status 0 marks a body that must be accepted; the cases exactly
// at a limit use it, each beside a case that goes over.
struct TMalformedCase {
  const char* Name;
  std::string Body;
  int Status;
  std::size_t EndedFiles = 0;  // files handed to OnFileEnd, refused body or not
  TMultipartLimits Limits = {};
};

TEST(TMultipartReader, MalformedBodiesAreRefusedInEverySplit) {
  const std::string field = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  const std::string file = "Content-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";
  // 44 bytes here: 40 of text and two line ends. A limit of 44 accepts the block and 43 refuses
  // it, so the empty line counts too.
  const std::size_t fieldBlock = field.size();  // the header block with its empty line
  // Bad syntax and early ends give 400, an exceeded limit 413. The field limit is on the sum:
  // "abc" and "de" make 5 and pass, "abc" and "def" make 6. A file counts as ended only once its
  // delimiter line proves good: in "junk right after the boundary" it is dropped, while in the
  // case with one ended file the fault lies in the next part.
  const std::vector<TMalformedCase> cases{
      {"no delimiter", "just text\r\n", 400},
      {"garbled delimiter", "--XyY\r\n" + field + "v\r\n--XyY--\r\n", 400},
      {"ends inside a file", "--XyZ\r\n" + file + "partial", 400},
      {"ends after a delimiter", "--XyZ\r\n" + field + "v\r\n--XyZ", 400},
      {"ends inside headers", "--XyZ\r\nContent-Disposition: form-da", 400},
      {"junk right after the boundary", "--XyZ\r\n" + file + "v\r\n--XyZX\r\n" + field + "\r\n--XyZ--", 400},
      {"a single dash", "--XyZ\r\n" + field + "v\r\n--XyZ-\r\n", 400},
      {"lone CR after the boundary", "--XyZ\rX" + field + "\r\n--XyZ--", 400},
      {"LF after the boundary", "--XyZ\n" + field + "\r\n--XyZ--", 400},
      {"junk after padding", "--XyZ \tz\r\n" + field + "\r\n--XyZ--", 400},
      {"no Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--", 400},
      {"no header lines", "--XyZ\r\n\r\nv\r\n--XyZ--", 400},
      {"LF line ends in headers", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\n\nv\r\n--XyZ--", 400},
      {"lone CR in headers", "--XyZ\r\nContent-Disposition: form-data;\r name=\"a\"\r\n\r\nv\r\n--XyZ--",
       400},
      {"broken filename*",
       "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=UTF-8''%G1\r\n\r\n\r\n--XyZ--", 400},
      {"a file, then a part without Content-Disposition",
       "--XyZ\r\n" + file + "v\r\n--XyZ\r\nX: y\r\n\r\n\r\n--XyZ--", 400, 1},
      {"header block at its limit",
       "--XyZ\r\n" + field + "v\r\n--XyZ--",
       0,
       0,
       {.MaxPartHeaderBytes = fieldBlock}},
      {"header block over its limit",
       "--XyZ\r\n" + field + "v\r\n--XyZ--",
       413,
       0,
       {.MaxPartHeaderBytes = fieldBlock - 1}},
      {"parts at their limit",
       "--XyZ\r\n" + field + "1\r\n--XyZ\r\n" + field + "2\r\n--XyZ--",
       0,
       0,
       {.MaxParts = 2}},
      {"too many parts",
       "--XyZ\r\n" + field + "1\r\n--XyZ\r\n" + field + "2\r\n--XyZ\r\n" + field + "3\r\n--XyZ--",
       413,
       0,
       {.MaxParts = 2}},
      {"fields at their limit",
       "--XyZ\r\n" + field + "abc\r\n--XyZ\r\n" + field + "de\r\n--XyZ--",
       0,
       0,
       {.MaxFieldBytes = 5}},
      {"fields over their limit",
       "--XyZ\r\n" + field + "abc\r\n--XyZ\r\n" + field + "def\r\n--XyZ--",
       413,
       0,
       {.MaxFieldBytes = 5}},
      {"file bytes do not count as field bytes",
       "--XyZ\r\n" + file + "0123456789\r\n--XyZ--",
       0,
       1,
       {.MaxFieldBytes = 5}},
  };
  for (const TMalformedCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // Describe includes the bytes of dropped files, so even a refused body must have passed on the
    // same bytes in each split.
    const TOutcome outcome = FeedEveryWay("XyZ", test.Body, test.Limits);
    EXPECT_EQ(outcome.Status, test.Status);
    // A part cut short by the refusal is dropped; those that ended before it are not taken back.
    EXPECT_EQ(std::count_if(outcome.Files.begin(), outcome.Files.end(),
                            [](const auto& file) { return file->Ended; }),
              static_cast<std::ptrdiff_t>(test.EndedFiles));
  }
}

TEST(TMultipartReader, PartHeads) {
  struct TCase {
    std::string Disposition;
    std::string FieldName;
    std::optional<std::string> FileName;
  };
  // An unquoted value loses its outer blanks but may hold inner ones; within quotes a semicolon is
  // plain text. In the iso-8859-1 case %E9 becomes the UTF-8 pair C3 A9 and %41 the letter A. The
  // expected literal is split there because a following A would be read as another hex digit.
  const std::vector<TCase> cases{
      {"form-data; name=\"a\"", "a", std::nullopt},
      {"form-data; name=\"f\"; filename=\"\"", "f", ""},
      {"form-data; name=plain; filename=a b.txt ", "plain", "a b.txt"},
      {"Form-Data ; Name = \"n\" ;; FileName=\"y;z\" ;", "n", "y;z"},
      {"form-data; name=\"q\\\"\"; filename=\"a\\\\b\\\"c\"", "q\"", "a\\b\"c"},
      {"form-data; name=\"f\"; filename=\"x.txt\"; filename*=iso-8859-1'en'%E9%41.txt", "f",
       "\xC3\xA9"
       "A.txt"},
      {"form-data; filename*=UTF-8''%e2%82%ac; name=\"f\"; size=3", "f", "\xE2\x82\xAC"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Disposition);
    const TMultipartPartHead head =
        ParseMultipartPartHead("Content-Disposition: " + test.Disposition + "\r\nContent-Type: a/b\r\n");
    EXPECT_EQ(head.FieldName, test.FieldName);
    EXPECT_EQ(head.FileName, test.FileName);
    EXPECT_EQ(head.ContentType, "a/b");
  }

  // A doubled parameter or header is refused even when the letter case differs, so there is no
  // question of which one counts. A continuation line needs a header line before it.
  const std::vector<std::string> refused{
      "Content-Disposition: form-data\r\n",
      "Content-Disposition: attachment; name=\"a\"\r\n",
      "Content-Disposition: form-data; name=\"a\r\n",
      "Content-Disposition: form-data; name=\"a\"b\r\n",
      "Content-Disposition: form-data; name\r\n",
      "Content-Disposition: form-data; name=a; NAME=b\r\n",
      "Content-Disposition: form-data; name=a; filename*=koi8-r''x\r\n",
      "Content-Disposition: form-data; name=a; filename*=UTF-8''%4\r\n",
      "Content-Disposition: form-data; name=a\r\ncontent-disposition: form-data; name=b\r\n",
      "Content-Disposition: form-data; name=a\r\nno colon\r\n",
      " folded: first\r\nContent-Disposition: form-data; name=a\r\n",
  };
  for (const std::string& block : refused) {
    SCOPED_TRACE(Escaped(block));
    // EXPECT_THROW would check only the type; the status inside the exception matters here as
    // well.
    try {
      ParseMultipartPartHead(block);
      ADD_FAILURE() << "accepted";
    } catch (const EMultipartError& error) {
      EXPECT_EQ(error.Status(), 400);
    }
  }
}

TEST(TMultipartReader, FailuresDestroyThePartStreamAndEndTheReader) {
  // The body stops inside the file's content, so each of the three readers below fails or is given
  // up before the part is complete, and OnFileEnd must not run.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\ndata";
  TFileRecord record;
  bool ended = false;
  TMultipartReader::THandlers handlers;
  handlers.OnFileEnd = [&ended](const TMultipartPartHead&, std::unique_ptr<TStream>) { ended = true; };

  // A handler's own error goes out unchanged, and the reader takes nothing after it.
  handlers.OnFileBegin = [](const TMultipartPartHead&) -> std::unique_ptr<TStream> {
    throw EFOpenError("no room");
  };
  {
    TMultipartReader reader("b", handlers);
    EXPECT_THROW(reader.WriteString(body), EFOpenError);
    // These bytes would have completed the body, yet the reader refuses them, now with its own
    // error type and not the handler's.
    EXPECT_THROW(reader.WriteString("\r\n--b--"), EMultipartError);
    EXPECT_THROW(reader.Finish(), EMultipartError);
  }

  // A part stream that cannot write: its error goes out and the stream is destroyed at once.
  handlers.OnFileBegin = [&record](const TMultipartPartHead&) {
    auto stream = std::make_unique<TRecordingStream>(record);
    stream->FailWrites();
    return stream;
  };
  {
    TMultipartReader reader("b", handlers);
    EXPECT_THROW(reader.WriteString(body), EStreamError);
    // Checked while the reader is still in scope, so the stream went with the error and not with
    // the reader.
    EXPECT_TRUE(record.Destroyed);
  }

  // A body that never completes: the reader destroys the stream with itself.
  record = {};
  handlers.OnFileBegin = [&record](const TMultipartPartHead&) {
    return std::make_unique<TRecordingStream>(record);
  };
  {
    TMultipartReader reader("b", handlers);
    reader.WriteString(body);
    // The bytes go on without waiting for the part to end, because none of them could start a
    // delimiter.
    EXPECT_EQ(record.Bytes, "data");
    EXPECT_FALSE(record.Destroyed);
  }
  EXPECT_TRUE(record.Destroyed);
  EXPECT_FALSE(ended);

  EXPECT_THROW(TMultipartReader("bad\rboundary", handlers), EMultipartError);
}

TEST(TMultipartReader, AnswersTheEngineStreamCalls) {
  // The engine's sequence for each piece: Position, SetSize(position + n), SetPosition(position),
  // WriteBuffer; and SetPosition(0) once the body is in.
  TMultipartReader reader("b", {});
  // 57 bytes, so the loop feeds eight pieces of 7 and a last one of 1.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b--\r\n";
  for (std::size_t offset = 0; offset < body.size(); offset += 7) {
    const std::int64_t position = reader.Position();
    EXPECT_EQ(position, static_cast<std::int64_t>(offset));
    const auto piece = static_cast<std::int64_t>(std::min<std::size_t>(7, body.size() - offset));
    // SetSize announces bytes still to come and SetPosition names the place already reached;
    // neither may disturb the parsing.
    reader.SetSize(position + piece);
    reader.SetPosition(position);
    reader.WriteBuffer(body.data() + offset, piece);
  }
  reader.SetPosition(0);
  // Going back to 0 is accepted but moves nothing: the position stays at 57, and Read below finds
  // no bytes.
  EXPECT_EQ(reader.Position(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(reader.Size(), static_cast<std::int64_t>(body.size()));
  char byte = 0;
  EXPECT_EQ(reader.Read(&byte, 1), 0);
  // Shrinking below what was already taken is an error, but it does not end the reader: Finish
  // still succeeds right after.
  EXPECT_THROW(reader.SetSize(1), EStreamError);
  reader.Finish();
  EXPECT_EQ(reader.Field("a"), "1");
  EXPECT_EQ(reader.Field("b"), std::nullopt);
}

TEST(MultipartBoundary, FromContentType) {
  const std::string seventy(70, 'x');
  // nullopt means that no usable boundary was found. One damaged parameter refuses the whole
  // header, as "charset" without a value does although boundary=abc follows. Quotes allow a space
  // inside the boundary but not at its end, and 70 characters pass where 71 do not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b:c?\"", "a b:c?"},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryx ; x=\"y\"",
       "----WebKitFormBoundaryx"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "x", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data; boundary=a@c", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; charset; boundary=abc", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
  };
  for (const auto& [contentType, boundary] : cases) {
    EXPECT_EQ(MultipartBoundary(contentType), boundary) << contentType;
  }
}

}  // namespace
}  // namespace httpserver
