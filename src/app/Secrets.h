// Credentials and TLS secrets from secrets.ini beside IP_A.INI; password checks by crypt(3) hash.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver {

/// What secrets.ini holds. Read afresh at every activation; never written, never logged.
struct TSecrets {
  static constexpr std::string_view kFileName = "secrets.ini";

  /// [AUTH] USERNAME: the user name a request must carry when authentication is required.
  std::string UserName;
  /// [AUTH] PASSWORDHASH: crypt(3) hash of the password (for instance from `openssl passwd -6`).
  std::string PasswordHash;
  /// [USERS]: more users, each `name=crypt(3) hash`, in the file's order. The [AUTH] user stays
  /// valid beside them.
  std::vector<std::pair<std::string, std::string>> Users;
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

  /// Some user can log in: the [AUTH] user with a hash, or a [USERS] line.
  bool HasCredentials() const;
  /// The hash of the user's password, or an empty text when there is no such user.
  const std::string& PasswordHashOf(std::string_view userName) const;
  /// True when `userName` names a configured user and `password` matches its hash. Always runs a
  /// hash (against a stand-in for an unknown user), so the timing tells nothing about which part
  /// was wrong. Any thread.
  bool CredentialsMatch(std::string_view userName, std::string_view password) const;
};

/// Equal texts, compared in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
/// True when `password` hashes to `hash` with crypt(3) (crypt_r, so any thread may call it).
bool CheckPasswordHash(std::string_view password, const std::string& hash);

}  // namespace httpserver
