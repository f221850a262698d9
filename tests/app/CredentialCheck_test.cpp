#include "app/CredentialCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

/// A check whose verifier counts its calls and whose clock the test moves.
class CredentialCheckTest : public ::testing::Test {
 protected:
  CredentialCheckTest() {
    secrets_.UserName = "admin";
    secrets_.PasswordHash = "hash of right";
    check_.OnAddressPaused = [this](const std::string& address) { paused_.push_back(address); };
  }
  bool Accepts(const std::string& address, std::string_view password) {
    return check_.Accepts(secrets_, address, "admin", password);
  }

  TSecrets secrets_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::atomic<int> verified_{0};
  std::vector<std::string> paused_;
  TCredentialCheck check_{1, [this] { return now_; },
                          [this](const TSecrets&, std::string_view user, std::string_view password) {
                            ++verified_;
                            return user == "admin" && password == "right";
                          }};
};

TEST_F(CredentialCheckTest, VerifiedCredentialsAreRememberedUntilTheReset) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Accepts("10.0.0.1", "right"));
  EXPECT_EQ(verified_, 1);                    // only the first request paid for the hash
  EXPECT_TRUE(Accepts("10.0.0.2", "right"));  // from any address
  EXPECT_EQ(verified_, 1);
  // Other credentials are checked each time; a wrong password is never remembered.
  EXPECT_FALSE(check_.Accepts(secrets_, "10.0.0.1", "Admin", "right"));
  EXPECT_FALSE(Accepts("10.0.0.1", "wrong"));
  EXPECT_FALSE(Accepts("10.0.0.1", "wrong"));
  EXPECT_FALSE(Accepts("10.0.0.1", "righ"));
  EXPECT_EQ(verified_, 5);

  check_.Reset();  // a new activation: secrets.ini may say something else now
  EXPECT_TRUE(Accepts("10.0.0.1", "right"));
  EXPECT_EQ(verified_, 6);
}

TEST_F(CredentialCheckTest, AfterARenewalOnlyChecksAgainstTheNewSecretsAreRemembered) {
  EXPECT_TRUE(Accepts("10.0.0.1", "right"));
  auto renewed = std::make_shared<TSecrets>(secrets_);
  check_.Renew(renewed);
  // A request still holding the previous secrets is hashed every time and leaves nothing behind.
  EXPECT_TRUE(Accepts("10.0.0.1", "right"));
  EXPECT_TRUE(Accepts("10.0.0.1", "right"));
  EXPECT_EQ(verified_, 3);
  EXPECT_TRUE(check_.Accepts(*renewed, "10.0.0.1", "admin", "right"));
  EXPECT_TRUE(check_.Accepts(*renewed, "10.0.0.1", "admin", "right"));
  EXPECT_EQ(verified_, 4);
  // Failures counted before the renewal still count.
  for (int i = 0; i < TCredentialCheck::kFailuresPerMinute; ++i) EXPECT_FALSE(Accepts("10.0.0.9", "wrong"));
  check_.Renew(std::make_shared<TSecrets>(secrets_));
  EXPECT_EQ(paused_.size(), 1u);
  EXPECT_FALSE(Accepts("10.0.0.9", "right"));
}

TEST_F(CredentialCheckTest, AnAddressWithTooManyFailuresIsRefusedWithoutHashingForTheRestOfTheMinute) {
  for (int i = 0; i < TCredentialCheck::kFailuresPerMinute; ++i) {
    now_ += 1s;
    EXPECT_FALSE(Accepts("10.0.0.1", "wrong" + std::to_string(i)));
  }
  EXPECT_EQ(verified_, TCredentialCheck::kFailuresPerMinute);
  EXPECT_EQ(paused_, std::vector<std::string>{"10.0.0.1"});

  // Even the right password is not looked at now, and the pause is reported once.
  now_ += 30s;
  EXPECT_FALSE(Accepts("10.0.0.1", "right"));
  EXPECT_FALSE(Accepts("10.0.0.1", "wrong"));
  EXPECT_EQ(verified_, TCredentialCheck::kFailuresPerMinute);
  EXPECT_EQ(paused_.size(), 1u);
  // Other addresses are checked as usual.
  EXPECT_TRUE(Accepts("10.0.0.2", "right"));
  EXPECT_EQ(verified_, TCredentialCheck::kFailuresPerMinute + 1);

  // A minute after the first failure the address is checked again.
  now_ += 30s;
  EXPECT_FALSE(Accepts("10.0.0.1", "wrong"));
  EXPECT_EQ(verified_, TCredentialCheck::kFailuresPerMinute + 2);
  EXPECT_EQ(paused_.size(), 1u);
}

TEST(CredentialCheck, HashComputationsRunAtMostAsManyAtOnceAsAllowedAndEveryCheckIsAnswered) {
  std::atomic<int> running{0};
  TCredentialCheck check(2, {}, [&](const TSecrets&, std::string_view, std::string_view) {
    ++running;
    // Long enough for the other checks to pile up behind the two slots.
    std::this_thread::sleep_for(20ms);
    --running;
    return false;
  });
  TSecrets secrets;
  std::vector<std::future<bool>> checks;
  for (int i = 0; i < 12; ++i) {
    checks.push_back(std::async(std::launch::async, [&, i] {
      return check.Accepts(secrets, "10.0.0." + std::to_string(i), "admin", "wrong");
    }));
  }
  for (auto& answer : checks) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
  }
  EXPECT_EQ(check.HashesComputed(), 12u);
  EXPECT_LE(check.MostConcurrentHashes(), 2u);
  EXPECT_GE(check.MostConcurrentHashes(), 1u);
}

TEST(CredentialCheck, ChecksWaitingForASlotUseWhatTheCheckBeforeThemFound) {
  std::atomic<int> verified{0};
  TCredentialCheck check(1, {}, [&](const TSecrets&, std::string_view, std::string_view password) {
    ++verified;
    std::this_thread::sleep_for(20ms);  // the others queue up behind the one slot meanwhile
    return password == "right";
  });
  TSecrets secrets;
  std::vector<std::future<bool>> checks;
  for (int i = 0; i < 8; ++i) {
    checks.push_back(
        std::async(std::launch::async, [&] { return check.Accepts(secrets, "10.0.0.1", "admin", "right"); }));
  }
  for (auto& answer : checks) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }
  EXPECT_EQ(verified, 1);
}

}  // namespace
}  // namespace httpserver
