// The INI reader: any file text parsed, and the keys the application reads looked up.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/IniFile.h"
#include "platform/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const TIniFile ini = TIniFile::FromText(text);
    for (const char* section : {"SERVER", "CERT", "AUTH", ""}) {
      (void)ini.SectionExists(section);
      for (const char* key : {"WEBROOT", "HOST", "PORT", "SSLPORT", "ROOTCERT", "SCERT", "RSAKEY", "USERNAME",
                              "PASSWORDHASH", "READTIMEOUT", "MAXCONNECTIONS", ""}) {
        if (ini.ReadString(section, key).size() > TIniFile::kMaxValueLength) std::abort();
      }
    }
  } catch (const Exception&) {
    // Errors of the engine's tree are answers; anything else is a finding.
  }
  return 0;
}
