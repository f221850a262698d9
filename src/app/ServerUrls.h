// The addresses at which another device can reach the server, as URLs.
#pragma once

#include <string>
#include <vector>

namespace httpserver {

/// One address of a network interface.
struct TInterfaceAddress {
  std::string Address;
  bool IPv6 = false;
};

/// The addresses of the interfaces that are up, IPv4 first, without loopback addresses and without
/// IPv6 link-local ones (a URL cannot carry the interface they need).
std::vector<TInterfaceAddress> InterfaceAddresses();

/// The URL of one address: "scheme://address:port/", an IPv6 address in brackets.
std::string ServerUrl(const std::string& scheme, const TInterfaceAddress& address, int port);

/// The URLs of a listener on `listenIP` (of family IPv6 when `listenIPv6`) and `port`: every
/// interface address of its family when it listens on all of them (an empty, "0.0.0.0" or "::"
/// address), else its own address unless that is a loopback one.
std::vector<std::string> ReachableUrls(const std::string& scheme, const std::string& listenIP,
                                       bool listenIPv6, int port,
                                       const std::vector<TInterfaceAddress>& interfaces);

}  // namespace httpserver
