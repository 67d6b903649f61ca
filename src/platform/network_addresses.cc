/*
 * Walks the system's interface list once, converts each IPv4 or IPv6 entry to an asio address, and
 * keeps those that pass the filters and are not already in the result.
 */
#include "platform/network_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace platform {

std::vector<boost::asio::ip::address> local_interface_addresses(bool include_loopback) {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  // A failed query looks the same to the caller as no addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    boost::asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes host byte order, while the IPv6 bytes below stay in network order.
      a = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      boost::asio::ip::address_v6 v6(b);
      if (v6.is_link_local()) continue;
      a = v6;
    } else {
      continue;
    }
    if (a.is_loopback() && !include_loopback) continue;
    if (a.is_unspecified() || a.is_multicast()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
