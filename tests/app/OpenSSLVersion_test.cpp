/*
 * Checks the version text that is built from two global function pointers, by pointing them at
 * fakes or at null. Each test holds a guard that restores them, since they are shared by the whole
 * process.
 */
#include "app/OpenSSLVersion.h"

#include <gtest/gtest.h>

#include "ssl/IdSSLOpenSSLHeaders.h"

namespace httpserver {
namespace {

unsigned long FakeVersionNumber() {
  return 255;
}
// Another type gives "wrong", so a request for the wrong piece of information shows in the result.
const char* FakeVersionText(int type) {
  return type == OPENSSL_VERSION ? "FakeSSL 9.9" : "wrong";
}

// Puts the two version slots back as they were.
class VersionSlotsGuard {
 public:
  VersionSlotsGuard() : number_(ossl::OpenSSL_version_num), text_(ossl::OpenSSL_version) {}
  ~VersionSlotsGuard() {
    ossl::OpenSSL_version_num = number_;
    ossl::OpenSSL_version = text_;
  }

 private:
  decltype(ossl::OpenSSL_version_num) number_;
  decltype(ossl::OpenSSL_version) text_;
};

TEST(OpenSSLVersionTextTest, WithoutTheLibraryTellsThatNoVersionIsAvailable) {
  VersionSlotsGuard guard;
  ossl::OpenSSL_version_num = nullptr;
  ossl::OpenSSL_version = nullptr;
  EXPECT_EQ(OpenSSLVersionText(), "no openSSL Lib Version available");
  ossl::OpenSSL_version = &FakeVersionText;  // one of the two bound is not enough
  EXPECT_EQ(OpenSSLVersionText(), "no openSSL Lib Version available");
}

TEST(OpenSSLVersionTextTest, BoundFunctionsGiveTextAndNineHexDigits) {
  VersionSlotsGuard guard;
  ossl::OpenSSL_version_num = &FakeVersionNumber;
  ossl::OpenSSL_version = &FakeVersionText;
  // 255 is FF in hexadecimal, padded with zeros to nine digits.
  EXPECT_EQ(OpenSSLVersionText(), "FakeSSL 9.9 (0000000FF)");
}

}  // namespace
}  // namespace httpserver
