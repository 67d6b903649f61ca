#include "desktop/session/address/address_literal.h"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>

namespace desktop::session {

namespace {

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_zone(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<AddressLiteral> parse_address_literal(const std::optional<EndPoint>& end_point) {
  if (!end_point || end_point->port > 65535) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(end_point->port);

  std::string_view host = end_point->host;
  std::optional<std::uint32_t> zone;
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    zone = parse_zone(host.substr(pct + 1));
    if (!zone) return std::nullopt;
    host = host.substr(0, pct);
  }
  // inet_pton reads a C string: a host with an embedded zero byte must not be
  // cut short and read as the address before it.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);

  boost::asio::ip::address_v4::bytes_type v4;
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    if (zone) return std::nullopt;
    return AddressLiteral{boost::asio::ip::address_v4(v4), port};
  }
  boost::asio::ip::address_v6::bytes_type v6;
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    return AddressLiteral{boost::asio::ip::address_v6(v6, zone.value_or(0)), port};
  }
  return std::nullopt;
}

}  // namespace desktop::session
