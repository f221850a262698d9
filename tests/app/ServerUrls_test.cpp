// The URLs for other devices: by the listening address and family, brackets for IPv6.
#include "app/ServerUrls.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

TEST(ServerUrlsTest, ListenersOnAllAddressesGetOneUrlPerAddressOfTheirFamily) {
  const std::vector<TInterfaceAddress> interfaces = {
      {"192.0.2.2", false}, {"10.1.2.3", false}, {"2001:db8::5", true}};
  const struct {
    std::string scheme;
    std::string listenIP;
    bool ipv6;
    std::vector<std::string> urls;
  } cases[] = {
      {"http", "", false, {"http://192.0.2.2:8080/", "http://10.1.2.3:8080/"}},
      {"https", "0.0.0.0", false, {"https://192.0.2.2:8080/", "https://10.1.2.3:8080/"}},
      {"http", "::", true, {"http://[2001:db8::5]:8080/"}},
      {"http", "", true, {"http://[2001:db8::5]:8080/"}},
      {"http", "10.1.2.3", false, {"http://10.1.2.3:8080/"}},
      {"http", "127.0.0.1", false, {}},
      {"http", "localhost", false, {}},
      {"http", "::1", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReachableUrls(c.scheme, c.listenIP, c.ipv6, 8080, interfaces), c.urls)
        << c.scheme << " " << c.listenIP << " " << c.ipv6;
  }
  // A listener on all addresses has nothing to expand to when there are no interfaces.
  EXPECT_TRUE(ReachableUrls("http", "", false, 80, {}).empty());
}

TEST(ServerUrlsTest, InterfaceAddressesLeaveOutLoopbackAndLinkLocal) {
  bool seenIPv6 = false;
  // These are the addresses of the machine running the test, so only properties can be checked,
  // and an empty list passes.
  for (const TInterfaceAddress& address : InterfaceAddresses()) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_NE(address.Address.rfind("127.", 0), 0u) << address.Address;
    EXPECT_NE(address.Address, "::1");
    EXPECT_NE(address.Address.rfind("fe80:", 0), 0u) << address.Address;
    EXPECT_EQ(address.IPv6, address.Address.find(':') != std::string::npos) << address.Address;
    if (!address.IPv6) {
      EXPECT_FALSE(seenIPv6) << "IPv4 addresses come first";
    }
    seenIPv6 = seenIPv6 || address.IPv6;
  }
}

}  // namespace
}  // namespace httpserver
