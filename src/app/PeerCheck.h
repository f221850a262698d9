// The application's check of a client certificate during the TLS handshake: expected issuer and
// subject host, and the three log lines of an examined certificate.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/HalfMinute.h"

namespace httpserver {

class TIdX509;

/// What the peer check reads of one certificate of the chain under verification.
struct TPeerCertificateFacts {
  std::string IssuerText;       ///< one-line text of the issuer name
  std::string SubjectText;      ///< one-line text of the subject name
  std::string FingerprintText;  ///< MD5 fingerprint as "AA:BB:..."
  std::string SubjectHashText;  ///< hash of the subject name, eight hexadecimal digits
  int ChainDepth = 0;           ///< 0: the peer's own certificate; more: one of its issuers
};

/// Reads the facts of `certificate`. Runs on the connection's thread, inside the verify lock.
TPeerCertificateFacts PeerCertificateFacts(TIdX509& certificate);

/// What the check expects of a client certificate; an empty text asks for nothing.
struct TPeerExpectations {
  std::string ExpectedIssuer;       ///< text the issuer name must contain (letter case ignored)
  std::string ExpectedSubjectHost;  ///< text the subject name must contain (letter case ignored)
};

/// The verdict on one certificate given OpenSSL's preliminary one (`AOk`).
///
/// The certificates above the peer's own (its issuers, up to the trusted root) keep OpenSSL's verdict
/// and log nothing: the names are expectations of the peer's own certificate. For that one: a
/// missing expected issuer or subject host text refuses it without a line; otherwise the fingerprint
/// and subject hash lines are logged, and with `AOk` the "Cert OK!" line follows and it is accepted.
/// Each line is stamped with the clock read anew.
bool PeerVerdict(const TPeerCertificateFacts& facts, bool AOk, const TPeerExpectations& expected,
                 const TClock& clock, const std::function<void(const std::string&)>& appendLog);

/// True when `text` contains `part`, comparing with ASCII letters folded to upper case; an empty
/// `part` is contained in every text.
bool ContainsText(std::string_view text, std::string_view part);

}  // namespace httpserver
