// Hosts and ports as a peer's forward request carries them: whatever the
// input, the parser either refuses it or yields an address that prints back
// to a text it reads again as the same address.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "desktop/session/address/address_literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t port;
  std::memcpy(&port, data, 4);
  desktop::session::EndPoint end_point{std::string(reinterpret_cast<const char*>(data + 4), size - 4), port};
  auto parsed = desktop::session::parse_address_literal(end_point);
  if (!parsed) return 0;
  if (parsed->port != port) __builtin_trap();
  std::string text;
  if (parsed->address.is_v4()) {
    text = parsed->address.to_v4().to_string();
  } else {
    const auto v6 = parsed->address.to_v6();
    text = boost::asio::ip::address_v6(v6.to_bytes()).to_string();
    if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  }
  auto again = desktop::session::parse_address_literal(desktop::session::EndPoint{text, port});
  if (!again || !(*again == *parsed)) __builtin_trap();
  return 0;
}
