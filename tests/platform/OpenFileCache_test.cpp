#include "platform/OpenFileCache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace httpserver {
namespace {

namespace fs = std::filesystem;

int OpenDescriptorCount() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class OpenFileCacheTest : public ::testing::Test {
 protected:
  OpenFileCacheTest() {
    std::string pattern = (fs::temp_directory_path() / "httpserver-openfiles-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  ~OpenFileCacheTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string Write(const std::string& name, const std::string& contents) const {
    const fs::path file = folder_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    return file.string();
  }

  static std::string ReadAll(TFileStream& file) {
    std::string text(static_cast<std::size_t>(file.OpenedSize()), '\0');
    file.SetPosition(0);
    text.resize(static_cast<std::size_t>(file.Read(text.data(), static_cast<std::int64_t>(text.size()))));
    return text;
  }

  std::string Read(TOpenFileCache& cache, const std::string& fileName) const {
    int error = -1;
    std::unique_ptr<TFileStream> file = cache.OpenForReading(fileName, error);
    EXPECT_TRUE(file) << fileName << ": " << error;
    return file ? ReadAll(*file) : std::string();
  }

  fs::path folder_;
};

// Long enough that nothing is let go for being unused while a test counts descriptors.
constexpr std::chrono::hours kLongIdle{1};

// A file read again reuses the held descriptor; streams on it read at their own positions, and the
// descriptor outlives the cache's hold while a stream still reads.
TEST_F(OpenFileCacheTest, ReadsAFileAgainThroughOneDescriptor) {
  const std::string name = Write("a.txt", "0123456789");
  TOpenFileCache cache(TOpenFileCache::kDefaultCapacity, kLongIdle);
  int error = -1;
  std::unique_ptr<TFileStream> first = cache.OpenForReading(name, error);
  ASSERT_TRUE(first);
  const int descriptors = OpenDescriptorCount();
  std::unique_ptr<TFileStream> second = cache.OpenForReading(name, error);
  ASSERT_TRUE(second);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(second->Handle(), first->Handle());
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(second->OpenedRegular());
  EXPECT_EQ(second->OpenedSize(), 10);
  EXPECT_EQ(second->OpenedInode(), first->OpenedInode());

  char text[4] = {};
  first->SetPosition(6);
  EXPECT_EQ(second->Read(text, 3), 3);
  EXPECT_EQ(std::string(text, 3), "012");
  EXPECT_EQ(first->Read(text, 4), 4);
  EXPECT_EQ(std::string(text, 4), "6789");

  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(second->Read(text, 3), 3);
  EXPECT_EQ(std::string(text, 3), "345");
  first.reset();
  second.reset();
  EXPECT_EQ(OpenDescriptorCount(), descriptors - 1);
}

// Whatever happened to the name since the last read, a reader gets what a fresh open would give.
TEST_F(OpenFileCacheTest, ReadersGetTheFileAsItIsNow) {
  const std::string name = Write("a.txt", "old");
  TOpenFileCache cache;
  EXPECT_EQ(Read(cache, name), "old");

  Write("a.txt", "new");  // rewritten in place, same size
  EXPECT_EQ(Read(cache, name), "new");
  Write("a.txt", "longer");
  EXPECT_EQ(Read(cache, name), "longer");

  const std::string other = Write("b.txt", "replaced");
  fs::rename(other, name);
  EXPECT_EQ(Read(cache, name), "replaced");

  fs::remove(name);
  int error = 0;
  EXPECT_FALSE(cache.OpenForReading(name, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(cache.Size(), 0u) << "a removed file is let go at once";

  EXPECT_FALSE(cache.OpenForReading(Write("c.txt", "c") + "/below", error));
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_FALSE(cache.OpenForReading(name + std::string(1, '\0'), error));
  EXPECT_EQ(error, EINVAL);
}

// Folders are opened as before but not held, nor are large files; the least recently used file
// goes when the cache is full.
TEST_F(OpenFileCacheTest, HoldsOnlySmallRegularFilesUpToItsCapacity) {
  TOpenFileCache cache(2, kLongIdle);
  int error = -1;
  std::unique_ptr<TFileStream> folder = cache.OpenForReading(folder_.string(), error);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->OpenedDirectory());
  const std::string large = Write("large.bin", std::string(TOpenFileCache::kMaxFileSize + 1, 'x'));
  EXPECT_EQ(Read(cache, large).size(), static_cast<std::size_t>(TOpenFileCache::kMaxFileSize + 1));
  EXPECT_EQ(cache.Size(), 0u);

  const std::string a = Write("a.txt", "a");
  const std::string b = Write("b.txt", "b");
  const std::string c = Write("c.txt", "c");
  Read(cache, a);
  Read(cache, b);
  Read(cache, a);
  const int descriptors = OpenDescriptorCount();
  Read(cache, c);  // b goes
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  Read(cache, a);
  EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a is still held";
}

// A server with nothing to do holds no file open for long.
TEST_F(OpenFileCacheTest, LetsGoOfDescriptorsLeftUnused) {
  const std::string name = Write("a.txt", "a");
  TOpenFileCache cache(TOpenFileCache::kDefaultCapacity, std::chrono::milliseconds(20));
  const int descriptors = OpenDescriptorCount();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Read(cache, name), "a");
    EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cache.Size() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

// Threads reading at once while the file is replaced and the cache emptied each get one whole
// version of the file.
TEST_F(OpenFileCacheTest, ThreadsReadingWhileTheFileIsReplacedGetWholeVersions) {
  const std::string versions[] = {std::string(1000, 'a'), std::string(2000, 'b')};
  const std::string name = Write("a.txt", versions[0]);
  TOpenFileCache cache(4, std::chrono::milliseconds(1));
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        int error = 0;
        std::unique_ptr<TFileStream> file = cache.OpenForReading(name, error);
        if (!file) continue;  // between the removal and the rename below
        const std::string text = ReadAll(*file);
        if (text != versions[0] && text != versions[1]) ++wrong;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    const std::string next = Write("next.txt", versions[(i + 1) % 2]);
    fs::rename(next, name);
    if (i % 10 == 0) cache.Clear();
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace httpserver
