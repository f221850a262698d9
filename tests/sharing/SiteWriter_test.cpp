/*
 * Runs TSiteWriter against a real folder tree and checks two things together: the status of each
 * refusal and what is on disk afterwards. The parameterised tests share a fixture that builds a
 * web root beside an outside folder, and each runs once per way of resolving paths and holding
 * pending files. An upload goes through BeginFile, one or more writes and Commit, and tests stop
 * between these steps to look at the disk or disturb it. Helpers turn a whole tree into a
 * comparable map and an exception into a status number. The full-disk tests work in a forked child
 * on a small tmpfs and report back through a string.
 */
#include "app/sharing/SiteWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace httpserver {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, because nothing is inserted into `text`.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file when this
// returns. An existing file is truncated first.
void WriteFile(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Every entry below `folder` (hidden names too) with its kind and its bytes or link target, so that
// any change at all shows as a difference.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // The iterator lists a link to a folder but does not descend into it, so a snapshot of the root
  // never includes what lies in the outside folder.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as "folder", and swapping one for the other would go unseen.
    if (entry.is_symlink()) {
      entries[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      const std::string bytes = ReadAll(entry.path());
      // Contents up to 64 bytes are kept word for word, longer ones as length and hash, which
      // keeps a failed comparison readable. "secret" becomes "file:secret", and 48 KiB becomes
      // "file:49152 bytes #" and the hash.
      entries[name] = bytes.size() <= 64 ? "file:" + bytes
                                         : "file:" + std::to_string(bytes.size()) + " bytes #" +
                                               std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return entries;
}

// The status of the refusal `action` raised, or 0 when it went through.
int StatusOf(const std::function<void()>& action) {
  // Only EWriteRefused is turned into a number. Another exception type passes through and fails
  // the test, so it cannot be mistaken for a refusal.
  try {
    action();
  } catch (const EWriteRefused& refusal) {
    return refusal.Status();
  }
  return 0;
}

// The bytes repeat every 251 positions, which does not divide the 64 KiB pieces used for writing,
// so lost or swapped pieces change the content. Two seeds give strings that differ at every
// position, which would expose bytes mixed between two uploads.
std::string Pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return bytes;
}

// NameProblem answers an empty string for a name that may be written. The table holds both sides
// of the length limit, 255 and 256 bytes, and the name with a NUL is built with an explicit length
// because a plain literal would end at the NUL.
TEST(NameProblemTest, AcceptsOrdinaryNamesAndRefusesTheDangerousOnes) {
  const struct {
    std::string name;
    bool writable;
  } cases[] = {
      {"photo.jpg", true},
      {"a b (1).tar.gz", true},
      {"\xC3\xA4rger.txt", true},  // UTF-8 passes as it is
      {"x.", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\x1F", false},
      {"a\x7F", false},
      {"tab\there", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NameProblem(c.name).empty(), c.writable) << c.name;
}

TEST(NumberedNameTest, NumberGoesBeforeTheExtension) {
  const struct {
    const char* name;
    int number;
    const char* expected;
  } cases[] = {
      {"photo.jpg", 1, "photo (1).jpg"},
      {"photo.jpg", 12, "photo (12).jpg"},
      {"README", 1, "README (1)"},
      {"a.tar.gz", 1, "a (1).tar.gz"},
      {"b.TAR.xz", 2, "b (2).TAR.xz"},
      {"my.trip.jpg", 1, "my.trip (1).jpg"},
      {"x.", 1, "x (1)."},
      {".tar.gz", 1, ".tar (1).gz"},  // never asked for (a hidden name), yet no stem is lost
  };
  for (const auto& c : cases) EXPECT_EQ(NumberedName(c.name, c.number), c.expected) << c.name;

  // Shortened in the stem to stay within 255 bytes, never inside a two-byte character.
  std::string umlauts;
  // With ".bin" the name has 256 bytes before any number is added. The ending " (1).bin" takes 8,
  // leaving at most 247 for the stem. That is an odd count, so a cut exactly at the limit would
  // split a two-byte character; the checks below want an even stem that is a prefix of the
  // original.
  for (int i = 0; i < 126; ++i) umlauts += "\xC3\xA4";  // 252 bytes
  const std::string numbered = NumberedName(umlauts + ".bin", 1);
  EXPECT_LE(numbered.size(), 255u);
  EXPECT_TRUE(NameProblem(numbered).empty());
  EXPECT_EQ(numbered.substr(numbered.size() - 8), " (1).bin");
  const std::string stem = numbered.substr(0, numbered.size() - 8);
  EXPECT_EQ(stem.size() % 2, 0u);
  EXPECT_EQ(stem, umlauts.substr(0, stem.size()));
}

// How each test runs the writer: by openat2 or by the walk, into unnamed files or hidden names.
struct TVariant {
  const char* name;
  // True resolves paths with openat2, which may follow links that stay beneath the root; false
  // walks segment by segment and refuses every link.
  bool kernelResolution;
  // True keeps a pending upload in a file without a name; false gives it a hidden name in the
  // tree, which a snapshot taken before Commit can see.
  bool unnamedFiles;
};

// GoogleTest finds this by argument-dependent lookup and prints the variant's name in failure
// messages instead of its raw bytes.
void PrintTo(const TVariant& variant, std::ostream* out) {
  *out << variant.name;
}

// Gives each test a fresh root with `outside_` as its sibling, so "../outside" from the root
// really leads there. The outside folder starts with one file, and tests compare its snapshot to
// prove that nothing was written or removed through a link.
class SiteWriterTest : public testing::TestWithParam<TVariant> {
 protected:
  void SetUp() override {
    // For a parameterised test this name includes the variant, so each variant gets its own
    // folder. It also contains a slash, which is why its hash goes into the folder name rather
    // than the text itself.
    const std::string info = testing::UnitTest::GetInstance()->current_test_info()->name();
    // canonical() resolves links in the temporary path, so the full paths stored in `protected_`
    // have a single spelling. The process id keeps test processes running at the same time apart.
    base_ = fs::canonical(fs::temp_directory_path()) / ("sitewriter_" + std::to_string(::getpid()) + "_" +
                                                        std::to_string(std::hash<std::string>{}(info)));
    fs::remove_all(base_);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    WriteFile(outside_ / "secret.txt", "secret");
    // Only the path is listed here. A test that needs the file itself creates it.
    protected_ = {(root_ / "IP_A.INI").string()};
  }
  void TearDown() override { fs::remove_all(base_); }

  // Builds a writer for the current variant. `adjust` runs last, so a test can override any of the
  // defaults set here.
  std::unique_ptr<TSiteWriter> MakeWriter(const std::function<void(TWriterSettings&)>& adjust = {}) {
    TWriterSettings settings;
    settings.WebRoot = root_.string();
    // Takes away the free-space floor, so results do not depend on how full the machine's disk is.
    settings.MinFreeSpace = 0;
    settings.KernelResolution = GetParam().kernelResolution;
    settings.UnnamedFiles = GetParam().unnamedFiles;
    // The lambda looks into the fixture's set at the time of each call, so a path inserted later
    // counts too. It holds `this`, so the writer must not be used after the fixture is gone.
    settings.IsProtected = [this](const std::string& name) { return protected_.count(name) != 0; };
    if (adjust) adjust(settings);
    return std::make_unique<TSiteWriter>(std::move(settings));
  }

  // Receives `bytes` for `path` and commits; answers the stored path.
  static std::string Put(TSiteWriter& writer, std::string_view path, std::string_view bytes,
                         TCreateMode mode = TCreateMode::New, bool makeParents = false) {
    // The exact length is announced, so a size over the limit can already be refused here, before
    // a byte is written. Tests that need the refusal to come from a write call BeginFile
    // themselves with -1, meaning the length is unknown.
    auto file = writer.BeginFile(path, mode, makeParents, static_cast<std::int64_t>(bytes.size()));
    file->WriteString(bytes);
    return file->Commit();
  }

  fs::path base_;
  fs::path root_;
  fs::path outside_;
  // Full paths, compared as exact strings, that the writer must neither overwrite nor remove.
  std::set<std::string> protected_;
};

// The third argument turns each variant's name into the test's suffix; GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Variants, SiteWriterTest,
                         testing::Values(TVariant{"Openat2UnnamedFiles", true, true},
                                         TVariant{"Openat2HiddenNames", true, false},
                                         TVariant{"SegmentWalk", false, true}),
                         [](const testing::TestParamInfo<TVariant>& info) { return info.param.name; });

TEST_P(SiteWriterTest, RefusesEveryAttackAndChangesNothing) {
  WriteFile(root_ / "IP_A.INI", "[SERVER]");
  WriteFile(root_ / "file.txt", "old");
  fs::create_directories(root_ / "photo.jpg");
  WriteFile(root_ / "photo.jpg" / "inner.txt", "inner");
  fs::create_directories(root_ / "sub");
  // An absolute and a relative link lead to the same outside folder. `dangling` points to a file
  // that does not exist, so a write through it would create appeared.txt and show in the outside
  // snapshot.
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_directory_symlink("../outside", root_ / "up");
  fs::create_symlink(outside_ / "secret.txt", root_ / "outfile");
  fs::create_symlink(outside_ / "appeared.txt", root_ / "dangling");
  fs::create_directory_symlink(".", root_ / "self");  // stays inside: reaches IP_A.INI by another path
  auto writer = MakeWriter();

  enum class TOp { Put, PutReplace, PutParents, MakeFolder, MakeFolders, Remove };
  // The statuses follow a pattern: 400 for a malformed path, 403 for a protected name or a way out
  // of the root, 404 for removing what is not there, 405 for making a folder where the name
  // exists, 409 for a missing parent or a folder in the way, 412 for a name taken in New mode.
  // Some rows fix which check wins: "sub/../file.txt" would stay inside the root yet gives 400,
  // and MakeFolder on the existing IP_A.INI gives 403, not 405.
  const struct {
    TOp op;
    std::string path;
    int status;
  } cases[] = {
      {TOp::Put, "..", 400},
      {TOp::Put, ".", 400},
      {TOp::Put, "a/../b", 400},
      {TOp::Put, "sub/..", 400},
      {TOp::Put, "/x.txt", 400},
      {TOp::Put, "x.txt/", 400},
      {TOp::Put, "sub//x.txt", 400},
      {TOp::Put, std::string("a\0b", 3), 400},
      {TOp::Put, "a\x01", 400},
      {TOp::Put, "a\x7F", 400},
      {TOp::Put, "..\\x.txt", 400},
      {TOp::Put, std::string(256, 'n'), 400},
      {TOp::Put, ".htaccess", 400},
      {TOp::Put, "sub/.upload-x.part", 400},
      {TOp::Put, "", 409},
      {TOp::PutReplace, "IP_A.INI", 403},
      {TOp::PutReplace, "self/IP_A.INI", 403},
      {TOp::Put, "out/new.txt", 403},
      {TOp::PutReplace, "out/secret.txt", 403},
      {TOp::Put, "up/new.txt", 403},
      {TOp::PutParents, "out/a/b.txt", 403},
      {TOp::PutParents, "dangling/b.txt", 403},
      {TOp::Put, "outfile", 412},
      {TOp::Put, "dangling", 412},
      {TOp::Put, "photo.jpg", 409},
      {TOp::PutReplace, "photo.jpg", 409},
      {TOp::Put, "missing/x.txt", 409},
      {TOp::Put, "file.txt/x.txt", 409},
      {TOp::MakeFolder, "..", 400},
      {TOp::MakeFolder, "sub/.git", 400},
      {TOp::MakeFolder, "", 405},
      {TOp::MakeFolder, "sub", 405},
      {TOp::MakeFolder, "dangling", 405},
      {TOp::MakeFolder, "IP_A.INI", 403},
      {TOp::MakeFolder, "out/new", 403},
      {TOp::MakeFolders, "out/a/b", 403},
      {TOp::MakeFolder, "missing/x", 409},
      {TOp::Remove, "", 403},
      {TOp::Remove, "..", 400},
      {TOp::Remove, "sub/../file.txt", 400},
      {TOp::Remove, "IP_A.INI", 403},
      {TOp::Remove, "self/IP_A.INI", 403},
      {TOp::Remove, "out/secret.txt", 403},
      {TOp::Remove, "missing", 404},
      {TOp::Remove, "missing/x", 404},
  };
  // Taken once, after the whole tree is built. Every case is refused, so the same two snapshots
  // hold for the entire table.
  const auto rootBefore = Snapshot(root_);
  const auto outsideBefore = Snapshot(outside_);
  for (const auto& c : cases) {
    // PrintToString escapes control bytes and NUL, so the failing path stays readable in the log.
    SCOPED_TRACE(testing::PrintToString(c.path));
    const int status = StatusOf([&] {
      switch (c.op) {
        case TOp::Put:
          Put(*writer, c.path, "data");
          break;
        case TOp::PutReplace:
          Put(*writer, c.path, "data", TCreateMode::Replace);
          break;
        case TOp::PutParents:
          Put(*writer, c.path, "data", TCreateMode::New, true);
          break;
        case TOp::MakeFolder:
          writer->MakeFolder(c.path);
          break;
        case TOp::MakeFolders:
          writer->MakeFolder(c.path, true);
          break;
        case TOp::Remove:
          writer->Remove(c.path);
          break;
      }
    });
    EXPECT_EQ(status, c.status);
    // A change stops the table: every later case would show it again.
    ASSERT_EQ(Snapshot(root_), rootBefore);
    ASSERT_EQ(Snapshot(outside_), outsideBefore);
  }
}

// Replace puts the new file in the link's place, and FreeName treats even a dangling link as a
// taken name and moves on to "(1)". Neither opens the link's target.
TEST_P(SiteWriterTest, ALinkAtTheFinalNameIsReplacedNeverWrittenThrough) {
  fs::create_symlink(outside_ / "secret.txt", root_ / "outfile");
  fs::create_symlink(outside_ / "appeared.txt", root_ / "dangling");
  fs::create_symlink(outside_ / "appeared.txt", root_ / "dangling2");
  const auto outsideBefore = Snapshot(outside_);
  auto writer = MakeWriter();

  auto file = writer->BeginFile("outfile", TCreateMode::Replace, false, -1);
  file->WriteString("mine");
  EXPECT_EQ(file->Commit(), "outfile");
  EXPECT_TRUE(file->Replaced());
  EXPECT_EQ(Put(*writer, "dangling", "mine", TCreateMode::Replace), "dangling");
  EXPECT_EQ(Put(*writer, "dangling2", "mine", TCreateMode::FreeName), "dangling2 (1)");

  // Also proves that appeared.txt was not created by writing to the dangling links.
  EXPECT_EQ(Snapshot(outside_), outsideBefore);
  // Reading the file would follow a link, so the type of the name itself is checked separately.
  EXPECT_FALSE(fs::is_symlink(root_ / "outfile"));
  EXPECT_EQ(ReadAll(root_ / "outfile"), "mine");
  EXPECT_EQ(ReadAll(root_ / "dangling"), "mine");
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling2"));
}

TEST_P(SiteWriterTest, CommitModes) {
  auto writer = MakeWriter();
  auto fresh = writer->BeginFile("a.txt", TCreateMode::New, false, -1);
  fresh->WriteString("first");
  EXPECT_EQ(writer->Look("a.txt").Kind, TEntryKind::Missing) << "visible before Commit";
  EXPECT_EQ(fresh->Commit(), "a.txt");
  EXPECT_FALSE(fresh->Replaced());
  EXPECT_EQ(ReadAll(root_ / "a.txt"), "first");
  // The umask can only be read by setting it, so the second call puts the old value straight back.
  // The expected mode follows from it: a mask of 027 turns 0644 into 0640.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(root_ / "a.txt").permissions(), static_cast<fs::perms>(0644 & ~mask));

  EXPECT_EQ(StatusOf([&] { Put(*writer, "a.txt", "second"); }), 412);

  // Replace: the old bytes stay readable until the new file takes the name in one step.
  auto replacement = writer->BeginFile("a.txt", TCreateMode::Replace, false, -1);
  replacement->WriteString("second");
  EXPECT_EQ(ReadAll(root_ / "a.txt"), "first");
  EXPECT_EQ(replacement->Commit(), "a.txt");
  EXPECT_TRUE(replacement->Replaced());
  EXPECT_EQ(ReadAll(root_ / "a.txt"), "second");
  // Replace does not need an existing file: a free name is simply taken and Replaced() stays
  // false. No write is needed before Commit either, which gives an empty file.
  auto newByReplace = writer->BeginFile("b.txt", TCreateMode::Replace, false, -1);
  EXPECT_EQ(newByReplace->Commit(), "b.txt");
  EXPECT_FALSE(newByReplace->Replaced());
  EXPECT_EQ(ReadAll(root_ / "b.txt"), "");

  // New: the name taken between BeginFile and Commit is refused and the other file kept.
  auto late = writer->BeginFile("c.txt", TCreateMode::New, false, -1);
  late->WriteString("late");
  WriteFile(root_ / "c.txt", "theirs");
  EXPECT_EQ(StatusOf([&] { late->Commit(); }), 412);
  EXPECT_EQ(ReadAll(root_ / "c.txt"), "theirs");

  // FreeName.
  WriteFile(root_ / "photo.jpg", "1");
  // With "(1)" taken as well, the search has to go on to "photo (2).jpg".
  WriteFile(root_ / "photo (1).jpg", "2");
  WriteFile(root_ / "README", "3");
  WriteFile(root_ / "a.tar.gz", "4");
  fs::create_directories(root_ / "sub" / "x.txt");  // a folder takes a name as a file does
  const struct {
    const char* path;
    const char* stored;
  } freeNames[] = {
      {"photo.jpg", "photo (2).jpg"}, {"README", "README (1)"}, {"a.tar.gz", "a (1).tar.gz"},
      {"sub/x.txt", "sub/x (1).txt"}, {"free.txt", "free.txt"},
  };
  for (const auto& c : freeNames) {
    // The path serves as the content, which ties each stored file to the request that produced it.
    EXPECT_EQ(Put(*writer, c.path, c.path, TCreateMode::FreeName), c.stored);
    EXPECT_EQ(ReadAll(root_ / c.stored), c.path);
  }
  EXPECT_EQ(ReadAll(root_ / "photo.jpg"), "1");
  EXPECT_EQ(ReadAll(root_ / "photo (1).jpg"), "2");

  // Folders made on the way; no execute bit anywhere on a file.
  EXPECT_EQ(Put(*writer, "new/deep/file.bin", "x", TCreateMode::New, true), "new/deep/file.bin");
  EXPECT_EQ(fs::status(root_ / "new" / "deep").permissions(), static_cast<fs::perms>(0755 & ~mask));
  EXPECT_EQ(fs::status(root_ / "new/deep/file.bin").permissions() & fs::perms::owner_exec, fs::perms::none);
  writer->MakeFolder("made");
  writer->MakeFolder("made/a/b", true);
  EXPECT_TRUE(fs::is_directory(root_ / "made/a/b"));
  // The upload objects above are still alive here, including the one refused at Commit. Their
  // temporary names must therefore have gone during Commit, not in a destructor.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary name was left";
  }
}

// Covers three ways for an upload to end without being stored: the object is destroyed, the size
// limit is passed, and Commit itself fails. Each time the tree must equal the snapshot, and
// keep.txt must keep its old bytes as long as the test leaves it alone.
TEST_P(SiteWriterTest, DroppedOrFailedFilesLeaveNothingBehind) {
  WriteFile(root_ / "keep.txt", "old bytes");
  auto writer = MakeWriter([](TWriterSettings& settings) { settings.MaxUploadSize = 64 * 1024; });
  const auto before = Snapshot(root_);
  // One write of 48 KiB fits the 64 KiB limit, while a second brings the total to 96 KiB and is
  // refused.
  const std::string bytes = Pattern(48 * 1024, 'a');

  for (const TCreateMode mode : {TCreateMode::New, TCreateMode::Replace, TCreateMode::FreeName}) {
    auto file = writer->BeginFile(mode == TCreateMode::New ? "fresh.bin" : "keep.txt", mode, false, -1);
    file->WriteString(bytes);
    EXPECT_EQ(file->BytesWritten(), static_cast<std::int64_t>(bytes.size()));
    // Destroying the object without Commit is how an upload is abandoned.
    file.reset();
    EXPECT_EQ(Snapshot(root_), before);
  }

  // Past the size limit: refused, dropped at once, and every later call says the same.
  auto tooLarge = writer->BeginFile("keep.txt", TCreateMode::Replace, false, -1);
  tooLarge->WriteString(bytes);
  EXPECT_EQ(StatusOf([&] { tooLarge->WriteString(bytes); }), 413);
  // `tooLarge` still exists at this point, so the refusal itself must have cleaned up.
  EXPECT_EQ(Snapshot(root_), before);
  EXPECT_EQ(StatusOf([&] { tooLarge->WriteString("x"); }), 413);
  EXPECT_EQ(StatusOf([&] { tooLarge->Commit(); }), 413);
  EXPECT_EQ(Snapshot(root_), before);

  // The name became a folder before Commit: the replacement fails and takes its temporary names along.
  auto replacement = writer->BeginFile("keep.txt", TCreateMode::Replace, false, -1);
  replacement->WriteString(bytes);
  // A folder with something inside takes the name while the upload is pending, so the final step
  // cannot replace it.
  fs::remove(root_ / "keep.txt");
  fs::create_directories(root_ / "keep.txt");
  WriteFile(root_ / "keep.txt" / "inside", "inside");
  auto folderBefore = Snapshot(root_);
  // In the hidden-name variant the snapshot includes the pending upload. It is taken out of the
  // expected map because the failed Commit must remove it; the other variants have nothing to take
  // out.
  std::erase_if(folderBefore,
                [](const auto& entry) { return entry.first.front() == '.'; });  // the pending file
  EXPECT_EQ(StatusOf([&] { replacement->Commit(); }), 409);
  EXPECT_EQ(Snapshot(root_), folderBefore);
}

// The writer's file behaves as an append-only stream. Setting the position to where it already is
// or announcing a larger size is accepted, going back or shrinking throws EStreamError, and Read
// answers 0 bytes.
TEST_P(SiteWriterTest, StreamPositionQueriesAreAnsweredAndMovesRefused) {
  auto writer = MakeWriter();
  auto file = writer->BeginFile("s.bin", TCreateMode::New, false, -1);
  file->WriteString("12345");
  EXPECT_EQ(file->Position(), 5);
  EXPECT_EQ(file->Size(), 5);
  file->SetPosition(5);
  file->SetSize(100);  // growth announced: nothing happens
  EXPECT_EQ(file->Size(), 5);
  char buffer[4];
  EXPECT_EQ(file->Read(buffer, sizeof buffer), 0);
  EXPECT_THROW(file->SetPosition(0), EStreamError);
  EXPECT_THROW(file->SetSize(2), EStreamError);
  file->WriteString("678");
  EXPECT_EQ(file->Commit(), "s.bin");
  EXPECT_EQ(ReadAll(root_ / "s.bin"), "12345678");
  // Commit ends the upload, and a later write is refused with 500 instead of reaching the stored
  // file.
  EXPECT_EQ(StatusOf([&] { file->WriteString("9"); }), 500);
}

// Two threads share one writer and ask for the same name. Each fills only its own slot of
// `stored`, which is read after both joins.
TEST_P(SiteWriterTest, SimultaneousFreeNameUploadsBothArriveWhole) {
  auto writer = MakeWriter();
  const std::string bytes[2] = {Pattern(2 << 20, 'a'), Pattern(2 << 20, 'q')};
  std::string stored[2];
  // Neither thread commits before both have written everything, so the two commits really compete
  // for same.bin.
  std::barrier bothWritten(2);
  auto upload = [&](int which) {
    auto file = writer->BeginFile("same.bin", TCreateMode::FreeName, false, -1);
    // Each string is 2 MiB, exactly 32 pieces of 64 KiB, so the fixed length never reads past the
    // end.
    for (std::size_t at = 0; at < bytes[which].size(); at += 64 * 1024) {
      file->WriteBuffer(bytes[which].data() + at, 64 * 1024);
    }
    bothWritten.arrive_and_wait();
    stored[which] = file->Commit();
  };
  std::thread first(upload, 0);
  std::thread second(upload, 1);
  first.join();
  second.join();
  // Either thread may win the plain name, so the results are compared as a set.
  EXPECT_EQ((std::set<std::string>{stored[0], stored[1]}),
            (std::set<std::string>{"same.bin", "same (1).bin"}));
  // A plain comparison inside EXPECT_TRUE keeps 2 MiB of bytes out of a failure message.
  for (int which = 0; which < 2; ++which) EXPECT_TRUE(ReadAll(root_ / stored[which]) == bytes[which]);
  EXPECT_EQ(Snapshot(root_).size(), 2u);
}

TEST_P(SiteWriterTest, AnnouncedAndWrittenLimits) {
  auto limited = MakeWriter([](TWriterSettings& settings) { settings.MaxUploadSize = 1000; });
  // The announced length alone is enough for a refusal. The limit is inclusive: 1000 bytes are
  // stored, 1001 are not.
  EXPECT_EQ(StatusOf([&] { limited->BeginFile("big.bin", TCreateMode::New, false, 1001); }), 413);
  EXPECT_EQ(Put(*limited, "exact.bin", std::string(1000, 'x')), "exact.bin");
  EXPECT_EQ(StatusOf([&] { Put(*limited, "over.bin", std::string(1001, 'x')); }), 413);

  // A floor above the disk's free space: nothing fits, and folders that would be made are not.
  auto full = MakeWriter([](TWriterSettings& settings) { settings.MinFreeSpace = std::int64_t{1} << 62; });
  EXPECT_EQ(full->SpaceLeft(""), 0);
  // Parents are requested, yet neither "a" nor "a/b" may appear: the space check has to come
  // before folders are made. The count of one entry below, exact.bin, confirms it.
  EXPECT_EQ(StatusOf([&] { full->BeginFile("a/b/c.bin", TCreateMode::New, true, 1); }), 507);
  // With the length unknown, BeginFile has nothing to compare and succeeds; the first write is
  // what gets refused.
  auto unknownLength = full->BeginFile("d.bin", TCreateMode::New, false, -1);
  EXPECT_EQ(StatusOf([&] { unknownLength->WriteString("x"); }), 507);
  unknownLength.reset();
  EXPECT_EQ(Snapshot(root_).size(), 1u);
  EXPECT_EQ(ReadAll(root_ / "exact.bin"), std::string(1000, 'x'));

  auto open = MakeWriter();
  EXPECT_GT(open->SpaceLeft(""), 0);
  EXPECT_EQ(StatusOf([&] { open->SpaceLeft("missing"); }), 404);
}

TEST_P(SiteWriterTest, RemoveTakesTreesAndLinksButNeverWhatLinksPointTo) {
  fs::create_directories(root_ / "tree/sub/deeper");
  WriteFile(root_ / "tree/a.txt", "a");
  WriteFile(root_ / "tree/sub/b.txt", "b");
  WriteFile(root_ / "tree/sub/deeper/c.txt", "c");
  fs::create_directory_symlink(outside_, root_ / "tree/sub/out");
  fs::create_symlink(outside_ / "secret.txt", root_ / "tree/secret");
  // A FIFO is neither file, folder nor link. Opening one for reading waits for a writer, so
  // removal has to work without opening it, and the root's snapshot is taken only after it is
  // gone.
  ASSERT_EQ(::mkfifo((root_ / "tree/fifo").c_str(), 0644), 0);
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_directories(root_ / "keep/conf");
  WriteFile(root_ / "keep/conf/key.pem", "key");
  WriteFile(root_ / "keep/conf/other", "other");
  WriteFile(root_ / "keep/loose.txt", "loose");
  // The protected file lies two folders down, so the removal meets it on the way rather than as
  // the requested path.
  protected_.insert((root_ / "keep/conf/key.pem").string());
  fs::create_directories(root_ / "lone");
  WriteFile(root_ / "file.txt", "f");
  const auto outsideBefore = Snapshot(outside_);
  auto writer = MakeWriter();

  EXPECT_TRUE(writer->Remove("tree").empty());
  EXPECT_TRUE(writer->Remove("out").empty());
  EXPECT_TRUE(writer->Remove("file.txt").empty());
  // Remove takes what it can and answers what was kept. The loose files go, while key.pem stays
  // and with it the folders above it, which are not listed. Naming the protected file directly is
  // refused with 403 instead, as the next line shows.
  EXPECT_EQ(writer->Remove("keep"), std::vector<std::string>{"keep/conf/key.pem"});
  EXPECT_EQ(StatusOf([&] { writer->Remove("keep/conf/key.pem"); }), 403);
  EXPECT_EQ(StatusOf([&] { writer->Remove("tree"); }), 404);
  EXPECT_EQ(StatusOf([&] { writer->Remove(""); }), 403);

  EXPECT_EQ(Snapshot(outside_), outsideBefore);
  EXPECT_EQ(Snapshot(root_), (std::map<std::string, std::string>{{"keep", "folder"},
                                                                 {"keep/conf", "folder"},
                                                                 {"keep/conf/key.pem", "file:key"},
                                                                 {"lone", "folder"}}));
}

TEST_P(SiteWriterTest, RemoveStopsAtTheDepthBound) {
  fs::path deepest = root_ / "deep";
  // The chain goes 20 folders beyond the bound, so bottom.txt lies well below the point where the
  // removal stops.
  for (std::size_t level = 0; level < kMaxRemovalDepth + 20; ++level) deepest /= "d";
  fs::create_directories(deepest);
  WriteFile(deepest / "bottom.txt", "bottom");
  WriteFile(root_ / "deep" / "top.txt", "top");
  auto writer = MakeWriter();

  const std::vector<std::string> stayed = writer->Remove("deep");
  ASSERT_EQ(stayed.size(), 1u);
  std::string expected = "deep";
  // Adds "/d" kMaxRemovalDepth times. With a bound of 3 the answer would be "deep/d/d/d": the
  // folder at which the descent stopped, without the parents that stay because of it.
  for (std::size_t level = 1; level <= kMaxRemovalDepth; ++level) expected += "/d";
  EXPECT_EQ(stayed.front(), expected);
  // A file beside the chain is still removed, so reaching the bound ends only that branch and not
  // the whole removal.
  EXPECT_FALSE(fs::exists(root_ / "deep" / "top.txt"));
  EXPECT_TRUE(fs::exists(deepest / "bottom.txt"));
}

TEST_P(SiteWriterTest, LookFollowsLinksOnlyBeneathTheRoot) {
  WriteFile(root_ / "file.txt", "12345");
  fs::create_directories(root_ / "folder");
  fs::create_symlink("file.txt", root_ / "inside");
  fs::create_symlink(outside_ / "secret.txt", root_ / "outfile");
  auto writer = MakeWriter();

  const TEntryFacts file = writer->Look("file.txt");
  EXPECT_EQ(file.Kind, TEntryKind::File);
  EXPECT_EQ(file.Size, 5);
  struct stat info {};
  // The expected time comes straight from stat(2), with seconds and nanoseconds joined into one
  // 64-bit count.
  ASSERT_EQ(::stat((root_ / "file.txt").c_str(), &info), 0);
  EXPECT_EQ(file.ModifiedNanoseconds, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec);
  EXPECT_EQ(writer->Look("folder").Kind, TEntryKind::Folder);
  EXPECT_EQ(writer->Look("").Kind, TEntryKind::Folder);
  EXPECT_EQ(writer->Look("missing").Kind, TEntryKind::Missing);
  // Look does not throw for a path that leads outside. It answers Missing, the same as for a name
  // that does not exist, also for ".." where a write gives 400.
  EXPECT_EQ(writer->Look("outfile").Kind, TEntryKind::Missing);
  EXPECT_EQ(writer->Look("../outside/secret.txt").Kind, TEntryKind::Missing);
  // The walk refuses every link, also one that stays inside.
  EXPECT_EQ(writer->Look("inside").Kind,
            GetParam().kernelResolution ? TEntryKind::File : TEntryKind::Missing);
}

// An empty, a relative and a nonexistent root all make the constructor throw, so no writer comes
// into being without a usable root.
TEST(SiteWriterSetupTest, TheRootMustBeAnAbsoluteExistingFolder) {
  for (const char* root : {"", "relative/root", "/nonexistent/site/writer/root"}) {
    TWriterSettings settings;
    settings.WebRoot = root;
    EXPECT_THROW(TSiteWriter{settings}, EFOpenError) << root;
  }
}

// Runs `body` in a child process with a tmpfs of `size` mounted in a mount namespace of its own, so
// that the real disk is never filled. The body answers "" or what went wrong.
void RunOnSmallFileSystem(const char* size, const std::function<std::string(const fs::path&)>& body) {
  // GTEST_SKIP and the ASSERT macros return from this helper only, not from the test that calls
  // it, so callers should do nothing after the call.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mountPoint = fs::temp_directory_path() / ("sitewriter_tmpfs_" + std::to_string(::getpid()));
  fs::create_directories(mountPoint);
  // After fork the child has its own copy of memory, so its answer has to travel through a pipe.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // A separate exit code lets the parent tell an environment without mounts, which skips the test,
  // from a real failure.
  constexpr int kCannotMount = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::string options = std::string("size=") + size;
    // The order matters: first a namespace of its own, then every mount made private, then the
    // tmpfs. Without the private step a shared "/" would pass the new mount on to the parent's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(kCannotMount);
    }
    // A GoogleTest failure recorded in the child would be lost with it, so the body describes
    // problems as text, and exceptions are turned into text too.
    std::string problem;
    try {
      problem = body(mountPoint);
    } catch (const std::exception& error) {
      problem = std::string("unexpected exception: ") + error.what();
    }
    // _exit skips exit handlers and does not flush stdio buffers inherited from the parent, which
    // could print pending output twice.
    if (!problem.empty() && ::write(pipeFds[1], problem.data(), problem.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string problem;
  char buffer[512];
  // The read ends only when every write end is closed, which is why the parent closes its own
  // first. Reading before waitpid also keeps a message larger than the pipe's buffer from blocking
  // both processes.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    problem.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The tmpfs existed only in the child's namespace, so for the parent this is still the empty
  // folder it created.
  fs::remove(mountPoint);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount)
    GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(problem, "");
}

// Writes 64 KiB pieces until the writer refuses; answers the refusal and the bytes taken before it.
std::pair<EWriteRefused, std::int64_t> FillUntilRefused(TSiteWriter& writer, const char* name) {
  auto file = writer.BeginFile(name, TCreateMode::New, false, -1);
  const std::string piece(64 * 1024, 'z');
  try {
    // The loop is bounded at 64 MiB, far more than the 4 MiB disks used here. If no refusal comes,
    // the status 0 below reports it.
    for (int i = 0; i < 1024; ++i) file->WriteString(piece);
  } catch (const EWriteRefused& refusal) {
    // The upload object is destroyed on return, so the caller can check right away that the disk
    // is empty.
    return {refusal, file->BytesWritten()};
  }
  return {EWriteRefused(0, "never refused"), file->BytesWritten()};
}

std::int64_t FreeBytes(const fs::path& folder) {
  struct statvfs info {};
  ::statvfs(folder.c_str(), &info);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return static_cast<std::int64_t>(info.f_bavail * info.f_frsize);
}

TEST(SiteWriterFullDiskTest, AFullFileSystemIs507AndLeavesNothing) {
  RunOnSmallFileSystem("4m", [](const fs::path& disk) -> std::string {
    const std::int64_t emptyFree = FreeBytes(disk);
    for (const bool unnamed : {true, false}) {
      TWriterSettings settings;
      settings.WebRoot = disk.string();
      settings.MinFreeSpace = 0;
      settings.UnnamedFiles = unnamed;
      TSiteWriter writer(settings);
      auto file = writer.BeginFile("big.bin", TCreateMode::New, false, -1);
      const std::string piece(64 * 1024, 'z');
      // This first piece makes the writer look at the free space while there is still plenty.
      file->WriteString(piece);
      // Something else takes the rest of the disk after the writer's last look at it.
      const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Runs until write(2) fails for lack of space; a short write still counts as progress.
      while (::write(filler, piece.data(), piece.size()) > 0) {
      }
      ::close(filler);
      try {
        for (int i = 0; i < 64; ++i) file->WriteString(piece);
        return "the full disk was not noticed";
      } catch (const EWriteRefused& refusal) {
        if (refusal.Status() != 507) return "status " + std::to_string(refusal.Status());
        // The detail must begin with "write", which shows that the system call failed and not the
        // writer's own space check.
        if (refusal.Detail().find("write") != 0) return "not refused by write(2): " + refusal.Detail();
      }
      if (StatusOf([&] { file->Commit(); }) != 507) return "Commit after the refusal went through";
      // The test's own filler has to go before the disk can be expected empty. `file` is still
      // alive, so the refusal alone must have given the upload's space back.
      fs::remove(disk / "filler");
      if (!fs::is_empty(disk)) return "something was left on the disk";
      if (FreeBytes(disk) != emptyFree) return "the space was not given back";
    }
    return "";
  });
}

TEST(SiteWriterFullDiskTest, TheFreeSpaceFloorRefusesBeforeTheDiskIsFull) {
  RunOnSmallFileSystem("4m", [](const fs::path& disk) -> std::string {
    const std::int64_t emptyFree = FreeBytes(disk);
    TWriterSettings settings;
    settings.WebRoot = disk.string();
    TSiteWriter byDefault(settings);  // 1% of 4 MiB
    // One percent of 4194304 bytes is 41943 in whole numbers, and SpaceLeft must be the free space
    // less exactly that.
    if (byDefault.SpaceLeft("") != emptyFree - 4 * 1024 * 1024 / 100) return "default floor not 1%";

    constexpr std::int64_t kFloor = 1024 * 1024;
    settings.MinFreeSpace = kFloor;
    TSiteWriter writer(settings);
    const auto [refusal, written] = FillUntilRefused(writer, "big.bin");
    if (refusal.Status() != 507) return "status " + std::to_string(refusal.Status());
    // An empty detail means that the floor check refused, not a failed system call.
    if (!refusal.Detail().empty()) return "the disk filled up: " + refusal.Detail();
    // The writer may stop up to 128 KiB, two pieces, short of the floor but must not cross it.
    // With 4194304 bytes free at the start, it has to stop between 3014656 and 3145728.
    if (written > emptyFree - kFloor || written < emptyFree - kFloor - 128 * 1024) {
      return "refused at " + std::to_string(written) + " of " + std::to_string(emptyFree);
    }
    if (!fs::is_empty(disk)) return "something was left on the disk";
    return "";
  });
}

}  // namespace
}  // namespace httpserver
