// HTTP and cookie date texts: ParseInternetDate, GmtTextToLocal and zone offsets.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdGlobalProtocols.h"
#include "platform/SysUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    std::string rest(text);
    const TDateTime parsed = ParseInternetDate(rest);
    if (!std::isfinite(parsed)) std::abort();
    if (rest.size() > text.size()) std::abort();  // the rest is part of the text
    (void)ZoneOffsetOf(rest);
    const TDateTime local = GmtTextToLocal(text);
    if (!std::isfinite(local)) std::abort();
    if (parsed != 0) (void)HttpDateText(parsed);
  } catch (const Exception&) {
    // Errors of the engine's tree are answers; anything else is a finding.
  }
  return 0;
}
