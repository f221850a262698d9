#include "app/ArchiveCrcReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ArchiveCrcCache.h"
#include "app/ArchiveMembers.h"
#include "app/Crc32.h"
#include "platform/Classes.h"

namespace httpserver {
namespace {

namespace fs = std::filesystem;

/// A folder of files of different contents, each planned as an archive member.
class ArchiveCrcReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("crc-reader-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  /// A file of `size` bytes made from `seed`; its member and its CRC-32.
  void Add(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 4096);
    const fs::path file = folder_ / ("f" + std::to_string(members_.size()));
    std::ofstream(file, std::ios::binary) << bytes;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    TArchiveMember member;
    member.Path = file.filename().string();
    member.FileName = file.string();
    member.Size = static_cast<std::int64_t>(size);
    member.ModifiedNanoseconds = TFileStream::ModifiedNanoseconds(info);
    member.Device = info.st_dev;
    member.Inode = info.st_ino;
    members_.push_back(member);
    crcs_.push_back(UpdateCrc32(0, bytes.data(), bytes.size()));
  }

  fs::path folder_;
  std::vector<TArchiveMember> members_;
  std::vector<std::uint32_t> crcs_;
};

// Enough bytes for the thread, a folder among the files, an answer from the start and a resumed one.
TEST_F(ArchiveCrcReaderTest, GivesEveryMembersCrcFromAnyStartAndRemembersThem) {
  for (int i = 0; i < 6; ++i) Add(1024 * 1024 + 1000 * i, static_cast<char>('a' + i));
  TArchiveMember folder;
  folder.Path = "sub";
  folder.Folder = true;
  members_.insert(members_.begin() + 3, folder);
  crcs_.insert(crcs_.begin() + 3, 0);
  TArchiveCrcCache cache(100);
  for (const std::size_t first : {std::size_t{0}, std::size_t{5}}) {
    TArchiveCrcCache fresh(100);
    TArchiveCrcReader reader(members_, first, first == 0 ? cache : fresh);
    // The answer asks from its first member on, then for all of them again (the closing index).
    for (std::size_t m = first; m < members_.size(); ++m) EXPECT_EQ(reader.Crc(m), crcs_[m]) << m;
    for (std::size_t m = 0; m < members_.size(); ++m) EXPECT_EQ(reader.Crc(m), crcs_[m]) << m;
  }
  EXPECT_EQ(cache.Count(), 6u);
  // A later answer finds them remembered: no file is read, so none needs to be there.
  for (const TArchiveMember& member : members_) fs::remove(member.FileName);
  TArchiveCrcReader again(members_, 0, cache);
  for (std::size_t m = 0; m < members_.size(); ++m) EXPECT_EQ(again.Crc(m), crcs_[m]) << m;
}

TEST_F(ArchiveCrcReaderTest, AChangedFileRaisesWhenItsCrcIsAskedAndTheOthersStillCome) {
  for (int i = 0; i < 5; ++i) Add(2 * 1024 * 1024, static_cast<char>('k' + i));
  members_[2].ModifiedNanoseconds += 1;  // planned from another version than the one on disk
  TArchiveCrcCache cache(100);
  TArchiveCrcReader reader(members_, 0, cache);
  EXPECT_EQ(reader.Crc(0), crcs_[0]);
  EXPECT_EQ(reader.Crc(1), crcs_[1]);
  EXPECT_THROW(reader.Crc(2), EArchiveMemberChanged);
  EXPECT_EQ(reader.Crc(3), crcs_[3]);
  EXPECT_EQ(reader.Crc(4), crcs_[4]);
}

// A client that stops taking the archive has at most the read-ahead read for it, and leaving the
// answer ends the reading.
TEST_F(ArchiveCrcReaderTest, ReadsNoFurtherAheadThanItsBoundAndEndsWithTheAnswer) {
  constexpr int kFiles = 80;
  constexpr std::int64_t kMiB = 1024 * 1024;
  static_assert(kFiles * kMiB > TArchiveCrcReader::kReadAhead + 2 * kMiB);
  for (int i = 0; i < kFiles; ++i) Add(kMiB, static_cast<char>(i));
  TArchiveCrcCache cache(1000);
  {
    TArchiveCrcReader reader(members_, 0, cache);
    EXPECT_EQ(reader.Crc(0), crcs_[0]);
    // Until the thread has stopped reading ahead.
    std::size_t seen = 0;
    for (int quiet = 0; quiet < 5; ++quiet) {
      if (cache.Count() != seen) quiet = 0;
      seen = cache.Count();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The member being sent, the next one, and the read-ahead beyond.
    EXPECT_LE(cache.Count(), static_cast<std::size_t>(2 + TArchiveCrcReader::kReadAhead / kMiB));
    EXPECT_GE(cache.Count(), 2u);
  }
  const std::size_t left = cache.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cache.Count(), left);
}

}  // namespace
}  // namespace httpserver
