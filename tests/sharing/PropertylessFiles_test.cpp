#include "app/sharing/PropertylessFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace httpserver {
namespace {

// A stat record of an entry changed `secondsAgo` seconds ago.
struct stat Entry(std::uint64_t inode, std::int64_t secondsAgo, long nanoseconds = 0) {
  struct stat info {};
  info.st_dev = 42;
  info.st_ino = inode;
  info.st_ctim.tv_sec = std::time(nullptr) - secondsAgo;
  info.st_ctim.tv_nsec = nanoseconds;
  return info;
}

TEST(PropertylessFiles, KnowsAnEntryOnlyWithTheChangeTimeItWasSeenWith) {
  TPropertylessFiles files;
  const struct stat seen = Entry(7, 60, 5);
  EXPECT_FALSE(files.Known(seen));
  files.Remember(seen);
  EXPECT_TRUE(files.Known(seen));

  struct stat changed = seen;  // a property set since moves the change time
  changed.st_ctim.tv_nsec += 1;
  EXPECT_FALSE(files.Known(changed));
  struct stat otherDevice = seen;
  otherDevice.st_dev = 43;
  EXPECT_FALSE(files.Known(otherDevice));
  EXPECT_FALSE(files.Known(Entry(8, 60, 5)));
}

TEST(PropertylessFiles, AnEntryChangedMomentsAgoIsNotRemembered) {
  TPropertylessFiles files;
  const struct stat fresh = Entry(9, 0);
  files.Remember(fresh);
  EXPECT_FALSE(files.Known(fresh));
}

TEST(PropertylessFiles, StaysBoundedAndKeepsWorkingWhenFull) {
  TPropertylessFiles files;
  const std::uint64_t many = TPropertylessFiles::kMostRemembered * 2 + 17;
  for (std::uint64_t inode = 1; inode <= many; ++inode) files.Remember(Entry(inode, 60));
  // The latest entries are known; a table that started again forgot some of the earlier ones.
  EXPECT_TRUE(files.Known(Entry(many, 60)));
  int forgotten = 0;
  for (std::uint64_t inode = 1; inode <= many; ++inode) forgotten += files.Known(Entry(inode, 60)) ? 0 : 1;
  EXPECT_GE(forgotten, static_cast<int>(many - TPropertylessFiles::kMostRemembered));
}

// What the memory rests on: storing a property on a file moves its change time.
TEST(PropertylessFiles, StoringAnAttributeMovesTheChangeTime) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("propertyless-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Past the kernel's coarsest clock tick, so that the test does not depend on finer change times.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  if (::setxattr(file.c_str(), "user.dav.probe", "1", 1, 0) != 0) {
    std::filesystem::remove(file);
    GTEST_SKIP() << "no user attributes in the temporary folder (errno " << errno << ")";
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  std::filesystem::remove(file);
  EXPECT_TRUE(before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
              before.st_ctim.tv_nsec != after.st_ctim.tv_nsec);
}

}  // namespace
}  // namespace httpserver
