/*
 * Checks moving and copying inside a site folder: the status of each refusal, what the target
 * holds afterwards, and that nothing outside the root changes. The tests build a small tree, call
 * Move or Copy on a writer, and compare Snapshot maps taken before and after, so a leftover or
 * lost entry shows as well as a wrong file. The parameterized tests run for each writer variant,
 * and the variants differ in whether a copy follows links. The last two tests run on a private
 * tmpfs mount, where free space and the border between file systems can be arranged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/sharing/SiteWriter.h"
#include "support/SiteWriterFixture.h"

namespace httpserver {
namespace {

using namespace httpserver::testing;
namespace fs = std::filesystem;

// lstat reads the entry itself, so a link gives its own inode and not its target's. A path that
// cannot be read gives 0. Equal numbers mean the same entry only within one file system.
ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The order of the paths follows the folder walk, which is not fixed, so tests compare them as a
// set. Duplicates vanish here and need a check of their own.
std::set<std::string> AsSet(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

class SiteWriterMoveCopyTest : public SiteWriterFixture {
 protected:
  // file.txt, other.txt, folder/{inner.txt, sub/deep.txt}, keep/{loose.txt, conf/key.pem (protected)},
  // IP_A.INI (protected), links out of the root (out, outfile) and one that stays inside (self, the root).
  void MakeSite() {
    WriteFile(root_ / "IP_A.INI", "[SERVER]");
    WriteFile(root_ / "file.txt", "file");
    WriteFile(root_ / "other.txt", "other");
    fs::create_directories(root_ / "folder/sub");
    WriteFile(root_ / "folder/inner.txt", "inner");
    WriteFile(root_ / "folder/sub/deep.txt", "deep");
    fs::create_directories(root_ / "keep/conf");
    WriteFile(root_ / "keep/conf/key.pem", "key");
    WriteFile(root_ / "keep/loose.txt", "loose");
    // Protection is kept by full path, and it reaches the folders above: the tests expect moving
    // or replacing "keep" to be refused because of this file.
    protected_.insert((root_ / "keep/conf/key.pem").string());
    fs::create_directory_symlink(outside_, root_ / "out");
    fs::create_symlink(outside_ / "secret.txt", root_ / "outfile");
    // Makes self/folder a second path to folder, so a test can try to move a folder into itself by
    // a path that looks unrelated.
    fs::create_directory_symlink(".", root_ / "self");
  }
};

INSTANTIATE_TEST_SUITE_P(Variants, SiteWriterMoveCopyTest, kWriterVariants, VariantName);

TEST_P(SiteWriterMoveCopyTest, RefusalsChangeNothingInsideOrOutside) {
  MakeSite();
  auto writer = MakeWriter();
  enum class TOp { Move, Copy };
  // 404 is a missing source, 409 a missing target parent, 412 an existing target without
  // overwrite, 400 a path that is not accepted, and 403 what stays forbidden even with overwrite.
  // So "file.txt" to "other.txt" gives 412 only because overwrite is false, while "folder" to
  // "folder/sub" gives 403 with it set.
  const struct {
    TOp op;
    const char* from;
    const char* to;
    bool overwrite;
    int status;
  } cases[] = {
      {TOp::Move, "missing", "x", false, 404},
      {TOp::Move, "folder/missing", "x", true, 404},
      {TOp::Move, "file.txt/x", "x", false, 404},
      {TOp::Move, "file.txt", "missing/x", false, 409},
      {TOp::Move, "file.txt", "other.txt", false, 412},
      {TOp::Move, "file.txt", "folder", false, 412},
      {TOp::Move, "folder", "file.txt", false, 412},
      {TOp::Move, "file.txt", "file.txt", true, 403},
      {TOp::Move, "folder", "folder/x", false, 403},
      {TOp::Move, "folder", "folder/sub/x", true, 403},
      {TOp::Move, "folder", "folder/inner.txt", true, 403},
      {TOp::Move, "folder", "folder/sub", true, 403},
      {TOp::Move, "folder/sub", "folder", true, 403},
      {TOp::Move, "IP_A.INI", "x", false, 403},
      {TOp::Move, "file.txt", "IP_A.INI", true, 403},
      {TOp::Move, "keep", "kept", false, 403},
      {TOp::Move, "file.txt", "keep", true, 403},
      {TOp::Move, "out/secret.txt", "stolen.txt", false, 403},
      {TOp::Move, "file.txt", "out/file.txt", false, 403},
      {TOp::Move, "", "x", false, 403},
      {TOp::Move, "file.txt", "", true, 403},
      {TOp::Move, "../outside/secret.txt", "x", false, 400},
      {TOp::Move, "file.txt", ".hidden", false, 400},
      {TOp::Copy, "missing", "x", false, 404},
      {TOp::Copy, "file.txt", "missing/x", false, 409},
      {TOp::Copy, "file.txt", "other.txt", false, 412},
      {TOp::Copy, "folder", "file.txt", false, 412},
      {TOp::Copy, "file.txt", "file.txt", true, 403},
      {TOp::Copy, "folder", "folder/copy", false, 403},
      {TOp::Copy, "folder", "folder/sub", true, 403},
      {TOp::Copy, "folder/sub", "folder", true, 403},
      {TOp::Copy, "IP_A.INI", "x", false, 403},
      {TOp::Copy, "keep/conf/key.pem", "key.txt", false, 403},
      {TOp::Copy, "file.txt", "IP_A.INI", true, 403},
      {TOp::Copy, "file.txt", "keep", true, 403},
      {TOp::Copy, "outfile", "x", false, 403},
      {TOp::Copy, "out/secret.txt", "x", false, 403},
      {TOp::Copy, "file.txt", "out/x", false, 403},
      {TOp::Copy, "", "x", false, 403},
      {TOp::Copy, "file.txt", "", true, 403},
  };
  const auto outsideBefore = Snapshot(outside_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op == TOp::Move ? "Move " : "Copy ") + c.from + " -> " + c.to);
    const auto rootBefore = Snapshot(root_);
    EXPECT_EQ(StatusOf([&] {
                if (c.op == TOp::Move) {
                  writer->Move(c.from, c.to, c.overwrite);
                } else {
                  writer->Copy(c.from, c.to, true, c.overwrite);
                }
              }),
              c.status);
    // Fatal, because the later cases rely on an untouched site.
    ASSERT_EQ(Snapshot(root_), rootBefore);
    ASSERT_EQ(Snapshot(outside_), outsideBefore);
  }
  // Through a link that stays inside, a folder still cannot go into itself (the walk refuses the link).
  EXPECT_EQ(StatusOf([&] { writer->Move("folder", "self/folder/sub/x", true); }), 403);
  EXPECT_EQ(StatusOf([&] { writer->Copy("self/folder", "folder/sub/x", true, false); }), 403);
  // A link at the target is a name like any other: replaced, never written through.
  EXPECT_TRUE(writer->Move("file.txt", "out", true));
  // The name is now a plain file. Had the move gone through the link, file.txt would have landed
  // in the outside folder and changed its snapshot.
  EXPECT_EQ(ReadAll(root_ / "out"), "file");
  EXPECT_EQ(Snapshot(outside_), outsideBefore);
}

TEST_P(SiteWriterMoveCopyTest, MoveRenamesInOneStep) {
  MakeSite();
  // Move answers 409 for a missing parent folder and does not create it, so the target folder must
  // exist first.
  fs::create_directories(root_ / "dest");
  // Read before the move: finding the same inodes under the new names shows that the entries were
  // renamed, not copied and deleted.
  const ino_t folderInode = InodeOf(root_ / "folder");
  const ino_t fileInode = InodeOf(root_ / "file.txt");
  SetAttributeOf(root_ / "folder", "user.note", "kept");
  auto writer = MakeWriter();

  EXPECT_FALSE(writer->Move("file.txt", "dest/moved.txt", false));
  // The result tells whether something was replaced, so it is false here although overwriting was
  // allowed.
  EXPECT_FALSE(writer->Move("folder", "dest/folder", true));
  EXPECT_FALSE(writer->Move("outfile", "dest/link", false));  // the link itself moves

  EXPECT_EQ(InodeOf(root_ / "dest/moved.txt"), fileInode);
  EXPECT_EQ(InodeOf(root_ / "dest/folder"), folderInode);
  EXPECT_EQ(AttributeOf(root_ / "dest/folder", "user.note"), "kept");
  // Snapshot maps each path below the folder to its kind, followed by a file's bytes or a link's
  // target. The link still names its old target, as it was moved and not followed.
  EXPECT_EQ(Snapshot(root_ / "dest"), (std::map<std::string, std::string>{
                                          {"moved.txt", "file:file"},
                                          {"folder", "folder"},
                                          {"folder/inner.txt", "file:inner"},
                                          {"folder/sub", "folder"},
                                          {"folder/sub/deep.txt", "file:deep"},
                                          {"link", "link:" + (outside_ / "secret.txt").string()},
                                      }));
  EXPECT_FALSE(fs::exists(root_ / "file.txt"));
  EXPECT_FALSE(fs::exists(root_ / "folder"));
  EXPECT_EQ(ReadAll(outside_ / "secret.txt"), "secret");
}

TEST_P(SiteWriterMoveCopyTest, OverwriteReplacesWhateverIsAtTheTarget) {
  auto writer = MakeWriter();
  // Each case starts from "a" (a file or a folder holding a.txt) and "b" (missing, a file or a folder
  // holding old.txt); after it, "b" is what "a" was and nothing of the old "b" is left.
  enum class TKind { Missing, File, Folder };
  // Clearing the name first makes each case independent of the one before; for Missing that is all
  // there is to do. The file in a folder is named after its content, so a surviving old.txt can be
  // told from a.txt.
  const auto make = [&](const char* name, TKind kind, const char* content) {
    fs::remove_all(root_ / name);
    if (kind == TKind::File) WriteFile(root_ / name, content);
    if (kind == TKind::Folder) {
      fs::create_directories(root_ / name / "nested");
      WriteFile(root_ / name / (std::string(content) + ".txt"), content);
    }
  };
  for (const bool move : {true, false}) {
    for (const TKind from : {TKind::File, TKind::Folder}) {
      for (const TKind to : {TKind::Missing, TKind::File, TKind::Folder}) {
        SCOPED_TRACE(::testing::Message() << (move ? "Move" : "Copy") << " " << static_cast<int>(from)
                                          << " over " << static_cast<int>(to));
        make("a", from, "a");
        make("b", to, "old");
        // Taken before the call, because a move takes "a" away.
        const auto expected =
            from == TKind::Folder ? Snapshot(root_ / "a") : std::map<std::string, std::string>{};
        const std::string fileBytes = from == TKind::File ? ReadAll(root_ / "a") : "";
        const bool replaced =
            move ? writer->Move("a", "b", true) : writer->Copy("a", "b", true, true).Replaced;
        EXPECT_EQ(replaced, to != TKind::Missing);
        if (from == TKind::File) {
          EXPECT_TRUE(fs::is_regular_file(root_ / "b"));
          EXPECT_EQ(ReadAll(root_ / "b"), fileBytes);
        } else {
          // The whole maps must match, so a new folder merged into the old one fails: it would
          // still hold old.txt.
          EXPECT_EQ(Snapshot(root_ / "b"), expected);
        }
        EXPECT_EQ(fs::exists(root_ / "a"), !move);
      }
    }
  }
  // Two names of one file: the move leaves only the target name.
  WriteFile(root_ / "one", "same");
  // POSIX rename does nothing when both names belong to one file, and would leave "one" in place.
  // The source name therefore has to be removed by a step of its own.
  fs::create_hard_link(root_ / "one", root_ / "two");
  EXPECT_TRUE(writer->Move("one", "two", true));
  EXPECT_FALSE(fs::exists(root_ / "one"));
  EXPECT_EQ(ReadAll(root_ / "two"), "same");
}

TEST_P(SiteWriterMoveCopyTest, CopyTakesBytesAttributesAndWholeTrees) {
  const std::string large = Pattern(9 << 20, 'c');  // several pieces of the copy loop
  fs::create_directories(root_ / "tree/sub/deeper");
  WriteFile(root_ / "tree/large.bin", large);
  WriteFile(root_ / "tree/empty.txt", "");
  WriteFile(root_ / "tree/sub/b.txt", "b");
  WriteFile(root_ / "tree/sub/deeper/c.txt", "c");
  SetAttributeOf(root_ / "tree", "user.dav.{DAV:}displayname", "Tree");
  SetAttributeOf(root_ / "tree/sub/b.txt", "user.dav.{urn:x}color", "blue");
  auto writer = MakeWriter();

  // The third argument chooses the depth: false copies the entry alone, true everything below it.
  const TCopyResult file = writer->Copy("tree/sub/b.txt", "b-copy.txt", false, false);
  EXPECT_FALSE(file.Replaced);
  EXPECT_TRUE(file.Failed.empty());
  EXPECT_EQ(ReadAll(root_ / "b-copy.txt"), "b");
  // A different inode shows that the copy is a file of its own and not a hard link, so writing to
  // one cannot change the other.
  EXPECT_NE(InodeOf(root_ / "b-copy.txt"), InodeOf(root_ / "tree/sub/b.txt"));
  EXPECT_EQ(AttributeOf(root_ / "b-copy.txt", "user.dav.{urn:x}color"), "blue");

  const auto treeBefore = Snapshot(root_ / "tree");
  const TCopyResult whole = writer->Copy("tree", "copy", true, false);
  EXPECT_TRUE(whole.Failed.empty()) << ::testing::PrintToString(whole.Failed);
  EXPECT_EQ(Snapshot(root_ / "copy"), treeBefore);
  EXPECT_EQ(Snapshot(root_ / "tree"), treeBefore);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 9 MiB.
  EXPECT_TRUE(ReadAll(root_ / "copy/large.bin") == large);
  EXPECT_EQ(AttributeOf(root_ / "copy", "user.dav.{DAV:}displayname"), "Tree");
  EXPECT_EQ(AttributeOf(root_ / "copy/sub/b.txt", "user.dav.{urn:x}color"), "blue");

  // Depth 0: the folder alone, with its own properties.
  EXPECT_TRUE(writer->Copy("tree", "alone", false, false).Failed.empty());
  EXPECT_TRUE(fs::is_empty(root_ / "alone"));
  EXPECT_EQ(AttributeOf(root_ / "alone", "user.dav.{DAV:}displayname"), "Tree");
  // The test itself creates no name that starts with a dot, so one found here was made by the
  // writer and not cleaned up.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary name was left";
  }
}

TEST_P(SiteWriterMoveCopyTest, CopyFollowsLinksOnlyBeneathTheRootAndEntersNoFolderTwice) {
  fs::create_directories(root_ / "tree/sub");
  fs::create_directories(root_ / "elsewhere/inner");
  WriteFile(root_ / "tree/sub/b.txt", "b");
  WriteFile(root_ / "tree/.hidden", "hidden");
  WriteFile(root_ / "elsewhere/e.txt", "e");
  WriteFile(root_ / "elsewhere/inner/i.txt", "i");
  WriteFile(root_ / "secret-inside.pem", "key");
  protected_.insert((root_ / "secret-inside.pem").string());
  WriteFile(root_ / "tree/sub/key.pem", "key");
  protected_.insert((root_ / "tree/sub/key.pem").string());
  fs::create_symlink("sub/b.txt", root_ / "tree/to-file");
  fs::create_directory_symlink("../elsewhere", root_ / "tree/to-folder");
  // A relative link is resolved from its own folder: from tree/sub this is the same folder that
  // tree/to-folder reaches, so the copy meets it twice.
  fs::create_directory_symlink("../../elsewhere", root_ / "tree/sub/same-folder-again");
  // Points back at tree; a copy that kept following it would not come to an end.
  fs::create_directory_symlink("..", root_ / "tree/sub/loop");
  fs::create_directory_symlink(outside_, root_ / "tree/out-folder");
  fs::create_symlink(outside_ / "secret.txt", root_ / "tree/out-file");
  fs::create_symlink("../../outside/secret.txt", root_ / "tree/up-file");
  fs::create_symlink("missing", root_ / "tree/dangling");
  fs::create_symlink("../secret-inside.pem", root_ / "tree/to-protected");
  // Opening a FIFO for reading can block until something writes to it, so a copy that treated it
  // as a file could hang.
  ASSERT_EQ(::mkfifo((root_ / "tree/fifo").c_str(), 0644), 0);
  const auto outsideBefore = Snapshot(outside_);
  auto writer = MakeWriter();

  const TCopyResult result = writer->Copy("tree", "copy", true, false);

  // Failed names the targets that were not made, not their sources. These eight are left out in
  // each variant: a dot name, links that lead out or nowhere, a FIFO, and protected files, whether
  // met directly or through a link.
  std::set<std::string> failed = {"copy/.hidden",      "copy/out-folder", "copy/out-file",
                                  "copy/up-file",      "copy/dangling",   "copy/fifo",
                                  "copy/to-protected", "copy/sub/key.pem"};
  std::map<std::string, std::string> copied = {{"sub", "folder"}, {"sub/b.txt", "file:b"}};
  if (GetParam().kernelResolution) {
    // One of the two ways into "elsewhere" is taken, whichever the folder lists first.
    const bool directFirst = fs::exists(root_ / "copy/to-folder");
    const std::string taken = directFirst ? "to-folder" : "sub/same-folder-again";
    failed.insert(directFirst ? "copy/sub/same-folder-again" : "copy/to-folder");
    failed.insert("copy/sub/loop");
    copied.insert({{"to-file", "file:b"},
                   {taken, "folder"},
                   {taken + "/e.txt", "file:e"},
                   {taken + "/inner", "folder"},
                   {taken + "/inner/i.txt", "file:i"}});
  } else {
    // Here no link is followed, so the four that stay beneath the root are reported as well.
    failed.insert({"copy/to-file", "copy/to-folder", "copy/sub/same-folder-again", "copy/sub/loop"});
  }
  EXPECT_EQ(AsSet(result.Failed), failed);
  // The set above would hide an entry listed twice; the plain count shows it.
  EXPECT_EQ(result.Failed.size(), failed.size()) << "reported twice";
  EXPECT_EQ(Snapshot(root_ / "copy"), copied);
  EXPECT_EQ(Snapshot(outside_), outsideBefore);
}

TEST_P(SiteWriterMoveCopyTest, CopyKeepsTheUploadLimits) {
  fs::create_directories(root_ / "tree");
  WriteFile(root_ / "tree/small.txt", "small");
  WriteFile(root_ / "tree/big.bin", Pattern(2000, 'b'));
  WriteFile(root_ / "big.bin", Pattern(2000, 'b'));
  const auto before = Snapshot(root_);
  auto limited = MakeWriter([](TWriterSettings& settings) { settings.MaxUploadSize = 1000; });
  EXPECT_EQ(StatusOf([&] { limited->Copy("big.bin", "big-copy.bin", false, false); }), 413);
  EXPECT_EQ(Snapshot(root_), before);
  // Within a tree the file over the limit is left out and named; the rest is copied.
  EXPECT_EQ(limited->Copy("tree", "copy", true, false).Failed, std::vector<std::string>{"copy/big.bin"});
  EXPECT_EQ(Snapshot(root_ / "copy"), (std::map<std::string, std::string>{{"small.txt", "file:small"}}));

  // No room above the floor: nothing is made, neither for a file nor for a folder.
  fs::remove_all(root_ / "copy");
  // 2 to the power of 62 bytes is far more than a disk has free, so no copy can stay above this
  // floor.
  auto full = MakeWriter([](TWriterSettings& settings) { settings.MinFreeSpace = std::int64_t{1} << 62; });
  EXPECT_EQ(StatusOf([&] { full->Copy("big.bin", "big-copy.bin", false, false); }), 507);
  EXPECT_EQ(StatusOf([&] { full->Copy("tree", "copy", true, false); }), 507);
  // This target exists and may be overwritten; the refusal must still leave the old file as it
  // was, which the last snapshot checks.
  EXPECT_EQ(StatusOf([&] { full->Copy("big.bin", "tree/big.bin", false, true); }), 507);
  EXPECT_EQ(Snapshot(root_), before);
}

// A floor that the first files pass and a later one does not: the copy ends with 507 and takes back
// everything it made.
TEST(SiteWriterCopyFullDiskTest, AFolderCopyStoppedByTheFloorLeavesNothing) {
  RunOnPrivateFileSystem("tmpfs", "size=16m", [](const fs::path& disk) -> std::string {
    fs::create_directories(disk / "tree/sub");
    for (int i = 0; i < 8; ++i) WriteFile(disk / "tree/sub" / ("small" + std::to_string(i)), "small");
    WriteFile(disk / "tree/sub/big.bin", std::string(3 << 20, 'b'));
    WriteFile(disk / "single.bin", std::string(3 << 20, 's'));
    TWriterSettings settings;
    settings.WebRoot = disk.string();
    settings.MinFreeSpace = 0;
    // Measured after the source files are written, since they take space from the same mount; the
    // floor below is worked out from this number.
    const std::int64_t room = TSiteWriter(settings).SpaceLeft("");
    // Each big file needs 3 MiB, so it is the floor that stops the copy and not a full disk: the
    // mount itself still has about 10 of its 16 MiB free.
    settings.MinFreeSpace = room - (2 << 20);  // 2 MiB left above the floor
    TSiteWriter writer(settings);
    const auto before = Snapshot(disk);
    if (const int status = StatusOf([&] { writer.Copy("tree", "copy", true, false); }); status != 507)
      return "tree: status " + std::to_string(status);
    if (Snapshot(disk) != before) return "the tree copy left something";
    if (const int status = StatusOf([&] { writer.Copy("single.bin", "tree/single.bin", false, false); });
        status != 507)
      return "file: status " + std::to_string(status);
    if (Snapshot(disk) != before) return "the file copy left something";
    // A removed file keeps its space while something holds it open, which a snapshot cannot show.
    // After both failed copies at least 2 MiB less 64 KiB, 2031616 bytes, must be left.
    if (writer.SpaceLeft("") < (2 << 20) - 64 * 1024) return "space was not given back";
    return "";
  });
}

// Across file systems: a move is refused whole, a copy goes byte by byte and its properties go along
// only where the target can hold them.
TEST(SiteWriterCopyFullDiskTest, AcrossFileSystems) {
  RunOnPrivateFileSystem("tmpfs", "size=8m", [](const fs::path& disk) -> std::string {
    fs::create_directories(disk / "ram");
    // The second mount puts a file system border inside the root. Where it cannot be made, the
    // body ends early without checking anything.
    if (::mount("ramfs", (disk / "ram").c_str(), "ramfs", 0, nullptr) != 0) return "";  // no ramfs here
    WriteFile(disk / "plain.txt", "plain");
    WriteFile(disk / "marked.txt", "marked");
    if (::setxattr((disk / "marked.txt").c_str(), "user.dav.{urn:x}a", "1", 1, 0) != 0) return "";
    TWriterSettings settings;
    settings.WebRoot = disk.string();
    settings.MinFreeSpace = 0;
    TSiteWriter writer(settings);
    const auto before = Snapshot(disk);
    // A rename cannot cross file systems, and Move does not fall back on copying and deleting, so
    // the source stays where it is.
    if (const int status = StatusOf([&] { writer.Move("plain.txt", "ram/plain.txt", false); }); status != 403)
      return "move: status " + std::to_string(status);
    // ramfs cannot hold the user attribute, so the copy is refused as a whole and the property is
    // not dropped silently.
    if (const int status = StatusOf([&] { writer.Copy("marked.txt", "ram/marked.txt", false, false); });
        status != 507)
      return "copy with properties: status " + std::to_string(status);
    if (Snapshot(disk) != before) return "a refusal left something";
    // A file without properties crosses the same border; the check that follows reads its bytes
    // back.
    writer.Copy("plain.txt", "ram/plain.txt", false, false);
    if (ReadAll(disk / "ram/plain.txt") != "plain") return "the plain copy is wrong";
    return "";
  });
}

}  // namespace
}  // namespace httpserver
