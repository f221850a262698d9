// Test doubles for the TLS transport: a callback target that records what OpenSSL's callbacks report.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ssl/IdSSLOpenSSL.h"

namespace httpserver::testing {

/// Records status texts, answers the pass phrase request and decides peer verdicts with a chosen rule.
class RecordingTarget : public TIdSSLCallbackTarget {
 public:
  struct Verdict {
    std::string subject;
    std::string issuer;
    std::string subjectHash;
    std::string fingerprint;
    bool aOk;
  };

  void ReportStatusInfo(const std::string& Msg) override {
    std::lock_guard guard(lock);
    status.push_back(Msg);
  }
  void RequestKeyPassword(std::string& Password) override {
    std::lock_guard guard(lock);
    ++passwordRequests;
    if (hasPassword) Password = password;
  }
  bool RequestPeerVerdict(TIdX509& Certificate, bool AOk) override {
    std::lock_guard guard(lock);
    verdicts.push_back({Certificate.SubjectName().OneLineText(), Certificate.IssuerName().OneLineText(),
                        Certificate.SubjectName().NameHashText(), Certificate.Md5FingerprintText(), AOk});
    return verdictRule == Rule::FollowOpenSSL ? AOk : verdictRule == Rule::Accept;
  }

  enum class Rule { FollowOpenSSL, Accept, Reject };

  std::mutex lock;
  bool hasPassword = false;
  std::string password;
  Rule verdictRule = Rule::FollowOpenSSL;
  int passwordRequests = 0;
  std::vector<std::string> status;
  std::vector<Verdict> verdicts;
};

}  // namespace httpserver::testing
