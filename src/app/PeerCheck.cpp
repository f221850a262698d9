/*
 * Copies a certificate's names, hashes and depth into plain strings and judges only those, so the
 * verdict itself makes no call on the certificate.
 */
#include "app/PeerCheck.h"

#include "app/DateTimeText.h"
#include "platform/SysUtils.h"
#include "ssl/IdSSLOpenSSL.h"

namespace httpserver {

TPeerCertificateFacts PeerCertificateFacts(TIdX509& certificate) {
  TPeerCertificateFacts facts;
  facts.IssuerText = certificate.IssuerName().OneLineText();
  facts.SubjectText = certificate.SubjectName().OneLineText();
  facts.FingerprintText = certificate.Md5FingerprintText();
  facts.SubjectHashText = certificate.SubjectName().NameHashText();
  facts.ChainDepth = certificate.ChainDepth();
  return facts;
}

bool ContainsText(std::string_view text, std::string_view part) {
  // Both sides are folded, so "Example" is found in "/O=EXAMPLE"; an empty part is found at
  // position 0, which lets an unset expectation pass.
  return UpperCase(text).find(UpperCase(part)) != std::string::npos;
}

bool PeerVerdict(const TPeerCertificateFacts& facts, bool AOk, const TPeerExpectations& expected,
                 const TClock& clock, const std::function<void(const std::string&)>& appendLog) {
  // The issuers' names would never hold the peer's host name: checking them too would refuse every
  // client certificate.
  if (facts.ChainDepth > 0) return AOk;
  if (!ContainsText(facts.IssuerText, expected.ExpectedIssuer)) return false;
  if (!ContainsText(facts.SubjectText, expected.ExpectedSubjectHost)) return false;
  appendLog(StampedLogLine(clock(), facts.FingerprintText + " fingerprint of cert"));
  appendLog(StampedLogLine(clock(), facts.SubjectHashText + " hash of subject_cert"));
  // Tested only after the two lines above, so a certificate OpenSSL rejected still leaves its
  // fingerprint and hash in the log; matching names never overturn that rejection.
  if (!AOk) return false;
  appendLog(StampedLogLine(clock(), facts.SubjectHashText + " Cert OK!"));
  return true;
}

}  // namespace httpserver
