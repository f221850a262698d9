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
  if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return secrets;
  secrets.ReadableByOthers = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  const TIniFile ini(fileName);
  secrets.FileFound = true;
  secrets.UserName = ini.ReadString("AUTH", "USERNAME");
  secrets.PasswordHash = ini.ReadString("AUTH", "PASSWORDHASH");
  secrets.KeyPassPhrase = ini.ReadString("CERT", "KEYPASSPHRASE");
  secrets.ExpectedIssuer = ini.ReadString("CERT", "EXPECTEDISSUER");
  secrets.ExpectedSubjectHost = ini.ReadString("CERT", "EXPECTEDSUBJECTHOST");
  return secrets;
}

bool TSecrets::CredentialsMatch(std::string_view userName, std::string_view password) const {
  if (!HasCredentials()) return false;
  const bool userOk = ConstantTimeEquals(userName, UserName);
  const bool passwordOk = CheckPasswordHash(password, PasswordHash);
  return userOk && passwordOk;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

bool CheckPasswordHash(std::string_view password, const std::string& hash) {
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  // crypt_data is large (tens of KiB): keep it off the connection thread's small stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string clear(password);
  const char* result = ::crypt_r(clear.c_str(), hash.c_str(), data.get());
  // A failed hash is NULL or a token beginning with '*', which never equals a stored hash.
  const bool ok = result != nullptr && result[0] != '*' && ConstantTimeEquals(result, hash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return ok;
}

}  // namespace httpserver
