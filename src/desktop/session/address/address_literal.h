#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace desktop::session {

// An end point as forwarding rules and forward requests name it: a host text
// and a port, the port wide enough to hold what a peer sent before it is
// checked.
struct EndPoint {
  std::string host;
  std::uint32_t port = 0;
};

// An IPv4 address, or an IPv6 address with its scope id (flow information is
// always 0), and a port.
struct AddressLiteral {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  friend bool operator==(const AddressLiteral&, const AddressLiteral&) = default;
};

// The socket address an end point names when its host is a literal IP
// address: dotted-decimal IPv4, or IPv6 in its standard text form with an
// optional "%<decimal zone>" (a leading "+" allowed). No brackets, no names,
// no zone on IPv4, no port above 65535; anything else gives nothing, so no
// name is ever resolved on behalf of a peer.
std::optional<AddressLiteral> parse_address_literal(const std::optional<EndPoint>& end_point);

}  // namespace desktop::session
