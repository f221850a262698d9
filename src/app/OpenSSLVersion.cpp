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
    return Format("%s (%09lX)", text != nullptr ? text : "", versionNumber());
  } catch (...) {
    return {};
  }
}

}  // namespace httpserver
