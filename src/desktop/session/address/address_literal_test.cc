/*
 * Runs parse_address_literal over a table of hosts and ports, each expected to give either one
 * address or nothing, and then over an absent end point.
 */
#include "desktop/session/address/address_literal.h"

#include <gtest/gtest.h>

namespace desktop::session {
namespace {

using boost::asio::ip::make_address;

struct Case {
  std::string host;
  std::uint32_t port;
  std::optional<std::string> address;  // nothing: no literal
  std::uint32_t scope = 0;
};

TEST(ParseAddressLiteral, AcceptsOnlyLiteralAddresses) {
  // The edges sit in pairs: port 70000 would become 4464 if it were cut to 16 bits, and zone
  // 4294967296 is one more than 32 bits hold. In "fe80::1%1%2" the split is at the first percent
  // sign, so the zone text "1%2" is refused. The last host is nine bytes long with a zero byte
  // after the address.
  const Case cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1"},
      {"127.0.0.1", 70000, std::nullopt},
      {"127.0.0.1", 65535, "127.0.0.1"},
      {"::1", 22, "::1"},
      {"fe80::1%12", 22, "fe80::1", 12},
      {"fe80::1%+7", 22, "fe80::1", 7},
      {"fe80::1%4294967295", 22, "fe80::1", 4294967295u},
      {"fe80::1%4294967296", 22, std::nullopt},
      {"fe80::1%", 22, std::nullopt},
      {"fe80::1%+", 22, std::nullopt},
      {"fe80::1%-1", 22, std::nullopt},
      {"fe80::1%1a", 22, std::nullopt},
      {"fe80::1%1%2", 22, std::nullopt},
      {"10.0.0.1%3", 22, std::nullopt},
      {"[::1]", 22, std::nullopt},
      {"localhost", 22, std::nullopt},
      {"", 22, std::nullopt},
      {"1.2.3", 22, std::nullopt},
      {"1.2.3.4 ", 22, std::nullopt},
      {std::string("1.2.3.4\0x", 9), 22, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto got = parse_address_literal(EndPoint{c.host, c.port});
    if (!c.address) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, c.port);
    auto want = make_address(*c.address);
    // The expected text carries no zone, so bytes and scope are compared apart; whole addresses
    // would differ for scope 12.
    if (want.is_v6()) {
      ASSERT_TRUE(got->address.is_v6());
      EXPECT_EQ(got->address.to_v6().to_bytes(), want.to_v6().to_bytes());
      EXPECT_EQ(got->address.to_v6().scope_id(), c.scope);
    } else {
      EXPECT_EQ(got->address, want);
    }
  }
}

TEST(ParseAddressLiteral, NoEndPointGivesNothing) { EXPECT_FALSE(parse_address_literal(std::nullopt)); }

}  // namespace
}  // namespace desktop::session
