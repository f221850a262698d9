// Cookie texts: a Cookie header value cut into cookies, and a Set-Cookie text parsed, composed and
// parsed again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdCookie.h"
#include "platform/SysUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    TIdServerCookies cookies;
    cookies.AddCookieHeaderValue(text);
    for (int i = 0; i < cookies.Count(); ++i) {
      TIdNetscapeCookie& cookie = cookies.Items(i);
      (void)cookie.CookieHeaderText();
      (void)cookie.ClientCookieText();
      (void)cookie.MatchesHost("www.example.com");
      (void)cookie.MatchesHost("127.0.0.1");
    }
    (void)cookies.FindCookieIndex(0, "IDHTTPSESSIONID");

    TIdCookieRFC2109 parsed;
    parsed.ParseCookieText(text);
    const std::string composed = parsed.CookieHeaderText();
    TIdCookieRFC2109 again;
    again.ParseCookieText(composed);
    (void)again.CookieHeaderText();

    TIdServerCookie server;
    server.ParseCookieText(text);
    (void)server.CookieHeaderText();
  } catch (const Exception&) {
    // Errors of the engine's tree are answers; anything else is a finding.
  }
  return 0;
}
