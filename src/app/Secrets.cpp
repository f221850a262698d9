/*
 * Loads users, crypt(3) hashes and certificate settings from an INI file and checks logins against
 * them. CredentialsMatch drives a login: PasswordHashOf picks the stored hash, CheckPasswordHash
 * hashes the given password anew, and ConstantTimeEquals compares the two results. The checks only
 * read the loaded struct, and each hash works in a buffer of its own.
 */
#include "app/Secrets.h"

#include <crypt.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/IniFile.h"

namespace httpserver {

TSecrets TSecrets::Load(const std::string& fileName) {
  TSecrets secrets;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted. A folder or a device
  // gives empty secrets, with FileFound still false.
  if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return secrets;
  secrets.ReadableByOthers = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  const TIniFile ini(fileName);
  secrets.FileFound = true;
  secrets.UserName = ini.ReadString("AUTH", "USERNAME");
  secrets.PasswordHash = ini.ReadString("AUTH", "PASSWORDHASH");
  for (auto& [name, hash] : ini.ReadSection("USERS")) {
    // Dropping entries that lack a name or a hash lets HasCredentials take a non-empty Users as
    // proof that someone can log in.
    if (!name.empty() && !hash.empty()) secrets.Users.emplace_back(std::move(name), std::move(hash));
  }
  secrets.KeyPassPhrase = ini.ReadString("CERT", "KEYPASSPHRASE");
  secrets.ExpectedIssuer = ini.ReadString("CERT", "EXPECTEDISSUER");
  secrets.ExpectedSubjectHost = ini.ReadString("CERT", "EXPECTEDSUBJECTHOST");
  return secrets;
}

bool TSecrets::HasCredentials() const {
  return (!UserName.empty() && !PasswordHash.empty()) || !Users.empty();
}

const std::string& TSecrets::PasswordHashOf(std::string_view userName) const {
  // The method returns a reference, so the empty answer must outlive the call.
  static const std::string kNone;
  if (userName.empty()) return kNone;
  // The [AUTH] hash wins over a [USERS] line of the same name; when it is empty, that line still
  // counts.
  if (!PasswordHash.empty() && userName == UserName) return PasswordHash;
  for (const auto& [name, hash] : Users) {
    if (name == userName) return hash;
  }
  return kNone;
}

bool TSecrets::CredentialsMatch(std::string_view userName, std::string_view password) const {
  if (!HasCredentials()) return false;
  // "secret" hashed with a random salt: an unknown user costs the same hash as a known one.
  static const std::string kStandIn =
      "$6$Zq0Lp3WkX8eR2tY5$"
      "SWmK1N4G4ymI1LHR4vNB0SlEQGLVPBXYLujUFkzN94MCaclEa2589wY4gFkIFsaG79f1mRgpy2T85ZTG7jyci/";
  const std::string& hash = PasswordHashOf(userName);
  const bool passwordOk = CheckPasswordHash(password, hash.empty() ? kStandIn : hash);
  return !hash.empty() && passwordOk;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  // Differing lengths are recorded here, because the zero padding below would make "a" and "a\0"
  // look equal.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered instead of returning at the first one, which would reveal how much
    // of the text matched.
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

bool CheckPasswordHash(std::string_view password, const std::string& hash) {
  // crypt_r stops at a NUL, so "abc\0x" would otherwise pass for "abc".
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  // crypt_data is large (tens of KiB): keep it off the connection thread's small stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string clear(password);
  // The stored hash doubles as the setting: crypt_r takes the method and the salt from its start,
  // so the right password reproduces the whole text.
  const char* result = ::crypt_r(clear.c_str(), hash.c_str(), data.get());
  // A failed hash is NULL or a token beginning with '*', which never equals a stored hash.
  const bool ok = result != nullptr && result[0] != '*' && ConstantTimeEquals(result, hash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return ok;
}

}  // namespace httpserver
