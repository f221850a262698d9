/*
 * Works out which URLs lead to the server from another device. InterfaceAddresses asks the system
 * for the usable addresses, and ReachableUrls combines such a list with the listener's settings,
 * formatting each result through ServerUrl. The list is passed in as a parameter, so ReachableUrls
 * itself makes no query for interfaces. Loopback addresses are left out on both paths, since they
 * lead back to the device that uses them.
 */
#include "app/ServerUrls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace httpserver {

namespace {

bool IsLoopback(const std::string& address, bool ipv6) {
  if (ipv6) {
    in6_addr bytes{};
    // Parsing first makes every spelling of the IPv6 loopback address match, short or written out.
    // A text that does not parse counts as not loopback.
    return ::inet_pton(AF_INET6, address.c_str(), &bytes) == 1 && IN6_IS_ADDR_LOOPBACK(&bytes);
  }
  // rfind with position 0 can match only at the start, so this is a prefix test for the whole 127
  // block.
  return address.rfind("127.", 0) == 0 || address == "localhost";
}

bool ListensEverywhere(const std::string& listenIP) {
  return listenIP.empty() || listenIP == "0.0.0.0" || listenIP == "::";
}

}  // namespace

std::vector<TInterfaceAddress> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // From here on the list is freed on every way out, including an exception from the vectors.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<TInterfaceAddress> ipv4;
  std::vector<TInterfaceAddress> ipv6;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before
    // sa_family is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
      if (!IsLoopback(text, false)) ipv4.push_back({text, false});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) == nullptr) continue;
      ipv6.push_back({text, true});
    }
  }
  // Collecting the families apart and joining them here puts IPv4 first while keeping the system's
  // order within each family.
  ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
  return ipv4;
}

std::string ServerUrl(const std::string& scheme, const TInterfaceAddress& address, int port) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host = address.IPv6 ? "[" + address.Address + "]" : address.Address;
  return scheme + "://" + host + ":" + std::to_string(port) + "/";
}

std::vector<std::string> ReachableUrls(const std::string& scheme, const std::string& listenIP,
                                       bool listenIPv6, int port,
                                       const std::vector<TInterfaceAddress>& interfaces) {
  std::vector<std::string> urls;
  if (!ListensEverywhere(listenIP)) {
    // A loopback listener gives an empty list: no other device can reach it.
    if (!IsLoopback(listenIP, listenIPv6)) urls.push_back(ServerUrl(scheme, {listenIP, listenIPv6}, port));
    return urls;
  }
  for (const TInterfaceAddress& address : interfaces) {
    // The flag alone decides the family, also for an empty `listenIP`: with two IPv4 addresses and
    // one IPv6 address, false gives two URLs and true gives one.
    if (address.IPv6 == listenIPv6) urls.push_back(ServerUrl(scheme, address, port));
  }
  return urls;
}

}  // namespace httpserver
