#pragma once

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace platform {

// The unicast addresses of the machine's network interfaces that are up, in
// the system's order. IPv6 link-local addresses are left out (they need an
// interface to mean anything to a peer), and loopback ones unless asked for.
std::vector<boost::asio::ip::address> local_interface_addresses(bool include_loopback);

}  // namespace platform
