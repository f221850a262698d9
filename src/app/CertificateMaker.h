// Certificates in one step (--make-cert, "Make certificate..."): a local CA and a server certificate
// for the host's names and addresses, made through the OpenSSL libraries loaded at run time.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

namespace httpserver {

HTTPSERVER_DECLARE_EXCEPTION(ECertificateError, Exception);

/// Days from the start of validity to its end, for the CA and the server certificate alike: the
/// most that Apple's devices accept for a TLS server certificate.
inline constexpr int kCertificateValidDays = 825;

/// The names a server certificate is made for.
struct TCertificateNames {
  std::vector<std::string> DnsNames;
  std::vector<std::string> IpAddresses;
};

/// This host's names (localhost, the host name, and NAME.local for a name without a dot) and the
/// addresses of every interface (127.0.0.1 and ::1 always), each once.
TCertificateNames HostCertificateNames();

/// What MakeCertificates made, as PEM texts.
struct TMadeCertificates {
  std::string CACertificatePem;
  std::string ServerCertificatePem;
  /// PKCS #8, not encrypted.
  std::string ServerKeyPem;
  /// SHA-256 of the CA certificate: upper-case hex pairs separated by colons.
  std::string CAFingerprint;
  /// End of validity of both certificates, "YYYY-MM-DD HH:MM:SS GMT".
  std::string NotAfter;
};

/// Makes a CA (ECDSA P-256, a key used once and then dropped) and a server certificate for `names`
/// signed by it (ECDSA P-256 key, SHA-256, `validDays` days from an hour ago). Loads the OpenSSL
/// libraries when they are not loaded. Raises ECertificateError with OpenSSL's reason on failure.
TMadeCertificates MakeCertificates(const TCertificateNames& names, const std::string& hostName,
                                   int validDays = kCertificateValidDays);

/// The text of an initialisation file with the `values` of `section` set where the key is missing
/// or empty (as TIniFile reads them: the first such key of a section of that name, any letter case).
/// Every other line is kept as it is; a missing key goes after the section's last entry, a missing
/// section to the end.
std::string FillEmptyIniValues(const std::string& text, const std::string& section,
                               const std::vector<std::pair<std::string, std::string>>& values);

/// The whole of --make-cert for a home folder holding IP_A.INI: makes the CA certificate, the
/// server certificate and its key (mode 0600) where [CERT] ROOTCERT, SCERT and RSAKEY name them
/// (certs/ca.pem, certs/server.pem and certs/server.key for keys that are empty), writes those
/// names into the empty keys, and hands every line for the operator (with the CA's fingerprint)
/// to `log`. Never overwrites a file: answers false, saying why, when one of the three exists or
/// anything fails.
bool MakeHomeCertificates(const std::string& homeFolder, const std::function<void(const std::string&)>& log);

}  // namespace httpserver
