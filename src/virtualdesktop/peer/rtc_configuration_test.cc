/*
 * Exercises the configuration checks and the removal of STUN URLs with fixed inputs. Most cases
 * are rows of a table that go through outcome(), which reduces a result to "ok" or its error text,
 * so one string comparison per row covers success and failure. The error kind is lost on that path
 * and is therefore asserted separately where the order of the checks is tested. Time is passed in
 * as a constant, so no result depends on the clock of the machine.
 */
#include "virtualdesktop/peer/rtc_configuration.h"

#include <gtest/gtest.h>

namespace virtualdesktop::peer {
namespace {

using std::chrono::system_clock;

// 2024-01-01T00:00:00Z
constexpr std::int64_t kNowSeconds = 1704067200;
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(kNowSeconds));

// Leaving out user and cred gives empty strings, which the checks treat as not given.
IceServer server(std::vector<std::string> urls, std::string user = {}, std::string cred = {}) {
  return IceServer{std::move(urls), std::move(user), std::move(cred)};
}

std::string outcome(const RtcConfiguration& c, system_clock::time_point now = kNow) {
  auto r = check_rtc_configuration(c, now);
  if (r) return "ok";
  return r.error().text;
}

TEST(CheckRtcConfiguration, ServerAndUrlRules) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    const char* expected;
  };
  // Nine servers break the server limit. Two servers of five URLs stay within it but total ten
  // URLs, past the limit of eight, so they reach the later check, which reports the same text.
  std::vector<IceServer> eight, nine, two_of_five;
  for (int i = 0; i < 8; ++i) eight.push_back(server({"stun:stun.example.net:3478"}));
  nine = eight;
  nine.push_back(server({"stun:stun.example.net:3478"}));
  for (int i = 0; i < 2; ++i) {
    two_of_five.push_back(server({"stun:a:1", "stun:b:1", "stun:c:1", "stun:d:1", "stun:e:1"}));
  }
  // One byte past the 512 allowed for a user name or credential.
  std::string long_name(513, 'u');
  // 5 bytes of scheme plus 1020 give 1025, one past the limit. The row using it has no
  // credentials, yet expects the URL error, because the length is tested before the TURN
  // credentials.
  std::string long_url = "turn:" + std::string(1020, 'h');
  // Several rows also pin the order of checks: the 513-byte user name comes with an unknown scheme
  // and must still yield the credential error. The zero-byte row passes an explicit length of 8,
  // since a string built from the bare literal would end at the zero and lose what follows.
  const Case cases[] = {
      {"no servers", {}, "ok"},
      {"eight servers of one URL", eight, "ok"},
      {"nine servers", nine, "too many ICE servers"},
      {"ten URLs over two servers", two_of_five, "too many ICE servers"},
      {"plain stun", {server({"stun:stun.example.net:3478"})}, "ok"},
      {"stun with a user name", {server({"stun:stun.example.net:3478"}, "u")}, "STUN with credentials"},
      {"stun with a credential", {server({"stun:stun.example.net:3478"}, "", "c")},
       "STUN with credentials"},
      {"turn over tcp", {server({"turn:t.example.net:443?transport=tcp"}, "u", "c")}, "ok"},
      {"turn with another query", {server({"turn:t.example.net:443?transport=sctp"}, "u", "c")},
       "ICE server URL"},
      {"turn with a second query", {server({"turn:t?x=1?transport=udp"}, "u", "c")},
       "ICE server URL"},
      {"turns over udp", {server({"turns:t.example.net:443?transport=udp"}, "u", "c")},
       "TURNS over UDP"},
      {"turns without credentials", {server({"turns:t"})}, "TURN without credentials"},
      {"turn without credential", {server({"turn:t.example.net"}, "u")}, "TURN without credentials"},
      {"unknown scheme", {server({"http://t.example.net"})}, "ICE server scheme"},
      {"capital scheme", {server({"STUN:t.example.net"})}, "ICE server scheme"},
      {"too short", {server({"stu"})}, "ICE server scheme"},
      {"at sign", {server({"turn:user@t.example.net"}, "u", "c")}, "ICE server URL"},
      {"line feed", {server({"stun:t.example.net\n"})}, "ICE server URL"},
      {"carriage return", {server({"stun:t.example\r.net"})}, "ICE server URL"},
      {"zero byte", {server({std::string("stun:t\0x", 8)})}, "ICE server URL"},
      {"not UTF-8", {server({"stun:t\xff.example"})}, "ICE server URL"},
      {"URL of 1025 bytes", {server({long_url})}, "ICE server URL"},
      {"user name of 513 bytes", {server({"http://checked-after"}, long_name, "c")}, "ICE credential"},
      {"credential of 513 bytes", {server({"turn:t"}, "u", long_name)}, "ICE credential"},
  };
  for (const auto& c : cases) {
    // Without an expiry the time check is skipped, so only the server rules can fail here.
    RtcConfiguration config;
    config.ice_servers = c.servers;
    EXPECT_EQ(outcome(config), c.expected) << c.name;
  }
}

TEST(CheckRtcConfiguration, Expiry) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    system_clock::time_point now;
    const char* expected;
  };
  // The rows sit on both sides of each limit. An expiry equal to now has already passed, and 100
  // ns later, one tick, is the first valid one. 253402300799 is the last second accepted, and
  // 999999999 the largest nanosecond value; one more is refused as a bad time even though the
  // expiry lies ahead.
  const Case cases[] = {
      {kNowSeconds, 0, kNow, "ICE servers expired"},
      {kNowSeconds, 100, kNow, "ok"},
      {kNowSeconds, 99, kNow, "ICE servers expired"},  // below 100 ns counts as the same tick
      {kNowSeconds - 1, 0, kNow, "ICE servers expired"},
      {253402300800, 0, kNow, "time"},
      {253402300799, 0, kNow, "ok"},
      {-1, 0, kNow, "time"},
      {kNowSeconds + 10, 1000000000, kNow, "time"},
      {kNowSeconds + 10, 999999999, kNow, "ok"},
  };
  for (const auto& c : cases) {
    RtcConfiguration config;
    // The server list stays empty, so a valid expiry gives "ok".
    config.expiry = RtcConfiguration::Expiry{c.seconds, c.nanos};
    EXPECT_EQ(outcome(config, c.now), c.expected) << c.seconds << "." << c.nanos;
  }
}

// The configuration is wrong in two ways, an expiry five seconds past and an unknown scheme. The
// expiry is reported first; once it is removed, the scheme error shows and the kind changes from
// refused to malformed.
TEST(CheckRtcConfiguration, FirstFailingCheckDecides) {
  RtcConfiguration config;
  config.expiry = RtcConfiguration::Expiry{kNowSeconds - 5, 0};
  config.ice_servers = {server({"http://bad"})};
  EXPECT_EQ(outcome(config), "ICE servers expired");
  auto r = check_rtc_configuration(config, kNow);
  // Leaves the test if the check unexpectedly succeeds, so error() is read only when there is an
  // error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NativeError::Kind::refused);

  config.expiry.reset();
  r = check_rtc_configuration(config, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NativeError::Kind::malformed);
}

TEST(CheckRtcConfiguration, RelayPolicyAndServersKept) {
  RtcConfiguration config;
  config.transport_policy = 2;
  // The middle server has no URLs. It passes the checks but is not copied, which moves the STUN
  // server from index 2 to index 1 in the result.
  config.ice_servers = {server({"turn:t.example.net:3478"}, "u", "c"), server({}),
                        server({"stun:s.example.net"})};
  auto r = check_rtc_configuration(config, kNow);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->relay_only);
  ASSERT_EQ(r->ice_servers.size(), 2u);  // the server without URLs is left out
  EXPECT_EQ(r->ice_servers[0].username, "u");
  EXPECT_EQ(r->ice_servers[0].credential, "c");
  EXPECT_EQ(r->ice_servers[1].urls.front(), "stun:s.example.net");

  // Only the value 2 sets relay_only; other values are accepted and leave it false.
  config.transport_policy = 1;
  EXPECT_FALSE(check_rtc_configuration(config, kNow)->relay_only);
}

TEST(RemoveStunUrls, LeavesTheStackTurnServersAndOddSchemes) {
  CheckedRtcConfiguration c;
  // One server that loses all its URLs and disappears, one that loses only its STUN URL, and one
  // whose schemes merely resemble "stun:". The survivors move up to indexes 0 and 1, and the mixed
  // server must keep its credentials for the TURN URL.
  c.ice_servers = {server({"stun:a.example.net", "stun:b.example.net:3478"}),
                   server({"stun:s.example.net", "turn:t.example.net?transport=udp"}, "u", "c"),
                   server({"STUN:caps.example.net", "stuns:tls.example.net"})};
  remove_stun_urls(c);
  ASSERT_EQ(c.ice_servers.size(), 2u);
  EXPECT_EQ(c.ice_servers[0].urls, (std::vector<std::string>{"turn:t.example.net?transport=udp"}));
  EXPECT_EQ(c.ice_servers[0].username, "u");
  EXPECT_EQ(c.ice_servers[0].credential, "c");
  EXPECT_EQ(c.ice_servers[1].urls,
            (std::vector<std::string>{"STUN:caps.example.net", "stuns:tls.example.net"}));
}

}  // namespace
}  // namespace virtualdesktop::peer
