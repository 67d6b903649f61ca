/*
 * Checks the candidate lines, the STUN URL parser and the fragment lookup against fixed texts. The
 * functions under test are called directly, with no sockets and no shared fixture.
 */
#include "virtualdesktop/shared_port/candidates.h"

#include <gtest/gtest.h>

namespace virtualdesktop::shared_port {
namespace {

Endpoint ep(const char* a, std::uint16_t p) { return Endpoint(boost::asio::ip::make_address(a), p); }

TEST(SharedPortCandidates, LinesOfHostAndReflexiveCandidates) {
  auto host = shared_port_candidate_line(CandidateType::host, ep("10.0.0.2", 40000), ep("10.0.0.2", 40000), 0);
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->starts_with("candidate:"));
  // The search starts after the foundation, so the test does not depend on the hash value.
  EXPECT_NE(host->find(" 1 udp 2130706431 10.0.0.2 40000 typ host generation 0"), std::string::npos) << *host;

  auto srflx = shared_port_candidate_line(CandidateType::server_reflexive, ep("2001:db8::7", 51000),
                                          ep("2001:db8::1", 40000), 1);
  ASSERT_TRUE(srflx);
  // Rank 1 lowers the local preference to 65534: 100 * 2^24 + 65534 * 256 + 255 = 1694498559.
  EXPECT_NE(srflx->find(" 1 udp 1694498559 2001:db8::7 51000 typ srflx raddr 2001:db8::1 rport 40000"),
            std::string::npos)
      << *srflx;

  // Not candidates: no address, no port, a base of the other family.
  EXPECT_FALSE(shared_port_candidate_line(CandidateType::host, ep("0.0.0.0", 40000), ep("0.0.0.0", 40000), 0));
  EXPECT_FALSE(shared_port_candidate_line(CandidateType::host, ep("10.0.0.2", 0), ep("10.0.0.2", 0), 0));
  // Both endpoints are usable by themselves; the IPv4 address with an IPv6 base is what gets
  // refused.
  EXPECT_FALSE(shared_port_candidate_line(CandidateType::server_reflexive, ep("192.0.2.1", 5),
                                          ep("::1", 40000), 0));
}

TEST(SharedPortCandidates, StunUrls) {
  // The accepted forms come first, with 3478 filled in where no port is given. Among the refused,
  // "stun::3478" has an empty host, and 0 and 65536 lie just outside the port range.
  const std::pair<const char*, std::optional<StunServer>> cases[] = {
      {"stun:stun.example.net", StunServer{"stun.example.net", 3478}},
      {"stun:stun.example.net:19302", StunServer{"stun.example.net", 19302}},
      {"stun:192.0.2.1:3479?transport=udp", StunServer{"192.0.2.1", 3479}},
      {"stun:[2001:db8::1]:3480", StunServer{"2001:db8::1", 3480}},
      {"stun:[2001:db8::1]", StunServer{"2001:db8::1", 3478}},
      {"STUN:stun.example.net", std::nullopt},
      {"stuns:stun.example.net", std::nullopt},
      {"turn:turn.example.net", std::nullopt},
      {"stun:", std::nullopt},
      {"stun::3478", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:host:12x", std::nullopt},
      {"stun:[not-v6]:3478", std::nullopt},
      {"stun:host?transport=tcp", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(parse_stun_url(url), want) << url;

  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) urls.push_back("stun:s" + std::to_string(i) + ".example.net");
  // The refused URL at the front must not use up a place: of the 11 URLs, s0 to s7 are kept, and
  // s8 and s9 are left out.
  urls.insert(urls.begin(), "turn:t.example.net");
  auto servers = stun_servers_of(urls);
  ASSERT_EQ(servers.size(), kMaxStunServers);
  EXPECT_EQ(servers.front().host, "s0.example.net");
  EXPECT_EQ(servers.back().host, "s7.example.net");
}

TEST(SharedPortCandidates, IceUfragOfADescription) {
  // The carriage return must not end up in the value.
  EXPECT_EQ(sdp_ice_ufrag("v=0\r\na=group:BUNDLE 0\r\na=ice-ufrag:Xy7q\r\na=ice-pwd:p\r\n"), "Xy7q");
  // Bare newlines work too, and the first of two fragments wins.
  EXPECT_EQ(sdp_ice_ufrag("v=0\na=ice-ufrag:first\na=ice-ufrag:second"), "first");
  EXPECT_EQ(sdp_ice_ufrag("v=0\r\na=ice-pwd:p\r\n"), std::nullopt);
}

}  // namespace
}  // namespace virtualdesktop::shared_port
