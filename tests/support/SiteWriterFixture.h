// A web root and a folder outside it for the site writer's tests, with helpers to fill and compare them
// and to run a body on a file system of its own.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "app/sharing/SiteWriter.h"

namespace httpserver::testing {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

/// An extended attribute of the file itself (never through a link), "" when it has none.
inline std::string AttributeOf(const fs::path& path, const char* name) {
  char value[4096];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

inline void SetAttributeOf(const fs::path& path, const char* name, std::string_view value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path;
}

/// Every entry below `folder` (hidden names too) with its kind and its bytes or link target, so that any
/// change at all shows as a difference.
inline std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      entries[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else if (!entry.is_regular_file()) {
      entries[name] = "other";
    } else {
      const std::string bytes = ReadAll(entry.path());
      entries[name] = bytes.size() <= 64 ? "file:" + bytes
                                         : "file:" + std::to_string(bytes.size()) + " bytes #" +
                                               std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return entries;
}

/// The status of the refusal `action` raised, or 0 when it went through.
inline int StatusOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EWriteRefused& refusal) {
    return refusal.Status();
  }
  return 0;
}

inline std::string Pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return bytes;
}

/// How a test runs the writer: by openat2 or by the walk, into unnamed files or hidden names.
struct TVariant {
  const char* name;
  bool kernelResolution;
  bool unnamedFiles;
};

inline void PrintTo(const TVariant& variant, std::ostream* out) {
  *out << variant.name;
}

inline const auto kWriterVariants =
    ::testing::Values(TVariant{"Openat2UnnamedFiles", true, true},
                      TVariant{"Openat2HiddenNames", true, false}, TVariant{"SegmentWalk", false, true});

inline std::string VariantName(const ::testing::TestParamInfo<TVariant>& info) {
  return info.param.name;
}

/// A fresh web root (`root_`, protected: its IP_A.INI and whatever a test adds to `protected_`) and a
/// folder beside it (`outside_`, holding secret.txt) for every test.
class SiteWriterFixture : public ::testing::TestWithParam<TVariant> {
 protected:
  void SetUp() override {
    const std::string info = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = fs::canonical(fs::temp_directory_path()) / ("sitewriter_" + std::to_string(::getpid()) + "_" +
                                                        std::to_string(std::hash<std::string>{}(info)));
    fs::remove_all(base_);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    WriteFile(outside_ / "secret.txt", "secret");
    protected_ = {(root_ / "IP_A.INI").string()};
  }
  void TearDown() override { fs::remove_all(base_); }

  std::unique_ptr<TSiteWriter> MakeWriter(const std::function<void(TWriterSettings&)>& adjust = {}) {
    TWriterSettings settings;
    settings.WebRoot = root_.string();
    settings.MinFreeSpace = 0;
    settings.KernelResolution = GetParam().kernelResolution;
    settings.UnnamedFiles = GetParam().unnamedFiles;
    settings.IsProtected = [this](const std::string& name) { return protected_.count(name) != 0; };
    if (adjust) adjust(settings);
    return std::make_unique<TSiteWriter>(std::move(settings));
  }

  // Receives `bytes` for `path` and commits; answers the stored path.
  static std::string Put(TSiteWriter& writer, std::string_view path, std::string_view bytes,
                         TCreateMode mode = TCreateMode::New, bool makeParents = false) {
    auto file = writer.BeginFile(path, mode, makeParents, static_cast<std::int64_t>(bytes.size()));
    file->WriteString(bytes);
    return file->Commit();
  }

  fs::path base_;
  fs::path root_;
  fs::path outside_;
  std::set<std::string> protected_;
};

/// Runs `body` in a child process with a file system of `type` (mounted with `options`) in a mount
/// namespace of its own, so that the real disk is never filled and nothing stays mounted; the body may
/// mount more below it. The body answers "" or what went wrong. Skips without root or namespaces.
inline void RunOnPrivateFileSystem(const char* type, const std::string& options,
                                   const std::function<std::string(const fs::path&)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const fs::path mountPoint = fs::temp_directory_path() / ("sitewriter_mount_" + std::to_string(::getpid()));
  fs::create_directories(mountPoint);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  constexpr int kCannotMount = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(type, mountPoint.c_str(), type, 0, options.c_str()) != 0) {
      ::_exit(kCannotMount);
    }
    std::string problem;
    try {
      problem = body(mountPoint);
    } catch (const std::exception& error) {
      problem = std::string("unexpected exception: ") + error.what();
    }
    if (!problem.empty() && ::write(pipeFds[1], problem.data(), problem.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string problem;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    problem.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::remove(mountPoint);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount)
    GTEST_SKIP() << "no private mount namespace, or no " << type << " here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(problem, "");
}

}  // namespace httpserver::testing
