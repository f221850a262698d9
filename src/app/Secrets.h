// Credentials and TLS secrets from secrets.ini beside IP_A.INI; password checks by crypt(3) hash.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

/// What secrets.ini holds. Read afresh at every activation; never written, never logged.
struct TSecrets {
  static constexpr std::string_view kFileName = "secrets.ini";

  /// [AUTH] USERNAME: the user name a request must carry when authentication is required.
  std::string UserName;
  /// [AUTH] PASSWORDHASH: crypt(3) hash of the password (for instance from `openssl passwd -6`).
  std::string PasswordHash;
  /// [CERT] KEYPASSPHRASE: pass phrase of the server's private key.
  std::string KeyPassPhrase;
  /// [CERT] EXPECTEDISSUER: text a client certificate's issuer name must contain.
  std::string ExpectedIssuer;
  /// [CERT] EXPECTEDSUBJECTHOST: text a client certificate's subject name must contain.
  std::string ExpectedSubjectHost;

  /// The file was there and could be read.
  bool FileFound = false;
  /// The file grants read access to its group or to others.
  bool ReadableByOthers = false;

  /// Reads `fileName`; a missing file gives empty secrets.
  static TSecrets Load(const std::string& fileName);

  /// Both the user name and the password hash are configured.
  bool HasCredentials() const { return !UserName.empty() && !PasswordHash.empty(); }
  /// True when `userName` and `password` match the configured ones. Compares in constant time and
  /// always runs the hash, so the timing tells nothing about which part was wrong. Any thread.
  bool CredentialsMatch(std::string_view userName, std::string_view password) const;
};

/// Equal texts, compared in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
/// True when `password` hashes to `hash` with crypt(3) (crypt_r, so any thread may call it).
bool CheckPasswordHash(std::string_view password, const std::string& hash);

}  // namespace httpserver
