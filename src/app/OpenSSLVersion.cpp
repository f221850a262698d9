/*
 * Calls OpenSSL through function pointers bound at run time, so a missing library yields a text
 * instead of a crash.
 */
#include "app/OpenSSLVersion.h"

#include "platform/SysUtils.h"
#include "ssl/IdSSLOpenSSLHeaders.h"

namespace httpserver {

std::string OpenSSLVersionText() {
  try {
    const auto versionNumber = ossl::OpenSSL_version_num;
    const auto versionText = ossl::OpenSSL_version;
    if (versionNumber == nullptr || versionText == nullptr) return kNoOpenSSLVersion;
    const char* text = versionText(OPENSSL_VERSION);
    // The number is zero-padded to nine digits: 0x30000020 prints as 030000020.
    return Format("%s (%09lX)", text != nullptr ? text : "", versionNumber());
  } catch (...) {
    return {};
  }
}

std::string OpenSSLLoadText() {
  if (!LoadOpenSSLLibraries()) {
    return "OpenSSL: not available (libssl.so.3 and libcrypto.so.3 could not be loaded or lack functions); "
           "HTTPS and --make-cert need OpenSSL 3";
  }
  // Loading has to come first, since unbound version functions would give the no-version text
  // here.
  std::string text = "OpenSSL: " + OpenSSLVersionText();
  const std::string library = OpenSSLCryptoLibraryPath();
  if (!library.empty()) text += " from " + library;
  return text;
}

}  // namespace httpserver
