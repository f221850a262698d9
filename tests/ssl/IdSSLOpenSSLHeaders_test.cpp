#include "ssl/IdSSLOpenSSLHeaders.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ssl/IdSSLOpenSSL.h"

namespace httpserver {
namespace {

const std::vector<std::string> kCrypto{"libcrypto.so.3", "libcrypto.so"};
const std::vector<std::string> kSsl{"libssl.so.3", "libssl.so"};
const std::vector<std::string> kNowhere{"libhttpserver-no-such-library.so.9"};

bool SslLibraryInProcess() {
  void* handle = dlopen("libssl.so.3", RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

/// The message of the context construction's failure, or "" when it succeeded.
std::string ContextFailure() {
  try {
    TIdSSLContext context;
    return "";
  } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
    return e.Message();
  }
}

/// Runs `body` in a fresh copy of this process (the binding's state is process-wide and, once the real
/// libraries are bound, fixed). `body` returns "" on success or the failure text, shown by the test.
template <class F>
void RunInFreshProcess(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = body();
        if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OpenSSLBindingTest, LibrariesAreLoadedOnlyWhenTheFirstContextIsMade) {
  RunInFreshProcess([]() -> std::string {
    if (SslLibraryInProcess()) return "libssl loaded at start";
    TIdSSLOptions options;
    options.Method = sslvSSLv23;
    if (SslLibraryInProcess()) return "libssl loaded by the options";
    if (!ContextFailure().empty()) return "context failed";
    if (!SslLibraryInProcess()) return "libssl not loaded by the context";
    return "";
  });
}

TEST(OpenSSLBindingTest, BindsEveryRequiredFunctionOfTheSystemLibraries) {
  ASSERT_TRUE(LoadOpenSSLLibraries());
  const std::vector<std::string> optional{"TLSv1_method",      "TLSv1_server_method", "TLSv1_client_method",
                                          "X509_NAME_hash_ex", "X509_digest",         "EVP_md5"};
  for (const std::string& name : OpenSSLMissingFunctions()) {
    EXPECT_NE(std::find(optional.begin(), optional.end(), name), optional.end()) << name;
  }
  ASSERT_NE(ossl::SSL_new, nullptr);
  ASSERT_NE(ossl::OpenSSL_version_num, nullptr);
  ASSERT_NE(ossl::OpenSSL_version, nullptr);
  EXPECT_GE(ossl::OpenSSL_version_num(), 0x30000000UL);
  EXPECT_EQ(std::string(ossl::OpenSSL_version(OPENSSL_VERSION)).rfind("OpenSSL 3", 0), 0u);
  // A second call returns the remembered outcome.
  EXPECT_TRUE(LoadOpenSSLLibraries());
}

TEST(OpenSSLBindingTest, MissingLibrariesFailTheContextAndAreRetried) {
  RunInFreshProcess([]() -> std::string {
    std::vector<std::string> debug;
    OnOpenSSLDebug = [&](const std::string& line) { debug.push_back(line); };

    SetOpenSSLLibraryNames(kNowhere, kNowhere);
    if (LoadOpenSSLLibraries()) return "loaded from names that do not exist";
    if (ContextFailure() != "Could not load SSL library.") return "wrong failure: " + ContextFailure();
    if (debug.empty() || debug.back().find("could not load the SSL library") == std::string::npos) {
      return "no debug line for the missing library";
    }

    // Only the crypto library present: still false, and the SSL library is tried again each time.
    SetOpenSSLLibraryNames(kCrypto, kNowhere);
    if (LoadOpenSSLLibraries()) return "bound without the SSL library";
    if (SslLibraryInProcess()) return "libssl loaded";

    // Once the SSL library can be found, the next context loads it and succeeds.
    SetOpenSSLLibraryNames(kCrypto, kSsl);
    if (!ContextFailure().empty()) return "retry failed";
    if (!LoadOpenSSLLibraries()) return "outcome not remembered";
    return "";
  });
}

TEST(OpenSSLBindingTest, ASSLLibraryWithoutRequiredFunctionsFixesTheOutcomeFalse) {
  RunInFreshProcess([]() -> std::string {
    std::vector<std::string> debug;
    OnOpenSSLDebug = [&](const std::string& line) { debug.push_back(line); };
    // The crypto library lacks every SSL function.
    SetOpenSSLLibraryNames(kCrypto, kCrypto);
    if (LoadOpenSSLLibraries()) return "bound from the wrong library";
    const std::vector<std::string> missing = OpenSSLMissingFunctions();
    if (std::find(missing.begin(), missing.end(), "SSL_new") == missing.end()) return "SSL_new not named";
    if (std::find(debug.begin(), debug.end(), "OpenSSL: required function SSL_CTX_new not found") ==
        debug.end()) {
      return "SSL_CTX_new not on the debug channel";
    }
    // The library is loaded, so the outcome stays false: nothing is bound again.
    const std::size_t lines = debug.size();
    SetOpenSSLLibraryNames(kCrypto, kSsl);
    if (LoadOpenSSLLibraries()) return "outcome changed after loading";
    if (ContextFailure() != "Could not load SSL library.") return "context did not fail";
    if (debug.size() != lines) return "bound again";
    return "";
  });
}

TEST(OpenSSLBindingTest, LaterContextsDoNotInitialiseAgain) {
  { TIdSSLContext first; }
  const std::size_t locks = OpenSSLLockCount();
  EXPECT_EQ(locks, 1u);  // CRYPTO_num_locks() of OpenSSL 3
  {
    TIdSSLContext second;
    TIdSSLContext third;
  }
  EXPECT_EQ(OpenSSLLockCount(), locks);
}

TEST(OpenSSLBindingTest, LockCallbackAcquiresWithBitZeroAndReleasesWithout) {
  { TIdSSLContext context; }  // makes sure the table has its lock
  ASSERT_GE(OpenSSLLockCount(), 1u);
  const int lockAndWrite = CRYPTO_LOCK | CRYPTO_WRITE;      // 9
  const int unlockAndWrite = CRYPTO_UNLOCK | CRYPTO_WRITE;  // 10
  std::atomic<bool> released{false};
  std::atomic<bool> acquiredAfterRelease{false};

  OpenSSLLockCallback(lockAndWrite, 0, __FILE__, __LINE__);
  std::thread other([&] {
    OpenSSLLockCallback(lockAndWrite, 0, __FILE__, __LINE__);
    acquiredAfterRelease = released.load();
    OpenSSLLockCallback(unlockAndWrite, 0, __FILE__, __LINE__);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give the other thread time to block
  released = true;
  OpenSSLLockCallback(unlockAndWrite, 0, __FILE__, __LINE__);
  other.join();
  EXPECT_TRUE(acquiredAfterRelease);
  // A lock number outside the table is ignored rather than touching memory that is not there.
  OpenSSLLockCallback(lockAndWrite, 1000, __FILE__, __LINE__);
}

TEST(OpenSSLBindingTest, ThreadIdCallbackNamesTheCallingThread) {
  const std::uint32_t mine = OpenSSLThreadIdCallback();
  EXPECT_EQ(mine, static_cast<std::uint32_t>(gettid()));
  std::uint32_t theirs = mine;
  std::thread([&] { theirs = OpenSSLThreadIdCallback(); }).join();
  EXPECT_NE(theirs, mine);
}

}  // namespace
}  // namespace httpserver
