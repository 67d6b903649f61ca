#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtualdesktop/shared_port/stun.h"

// The texts around the shared port: its ICE candidates as signalled, the
// STUN servers it may ask, and the user fragment of a local description.
namespace virtualdesktop::shared_port {

enum class CandidateType { host, server_reflexive };

// A UDP candidate of component 1, in the form the signals carry
// ("candidate:..." without "a="). `related` is used for server-reflexive
// candidates. `rank` orders candidates of one type (0 first). Nothing when
// the address cannot be a candidate (unspecified address or port 0, or a
// related address of the other family); that is logged.
std::optional<std::string> shared_port_candidate_line(CandidateType type, const Endpoint& address,
                                                      const Endpoint& related, std::size_t rank);

struct StunServer {
  std::string host;  // an IP literal (without brackets) or a name
  std::uint16_t port = 3478;
  friend bool operator==(const StunServer&, const StunServer&) = default;
};

// A "stun:" URL as RFC 7064 writes it: host or [IPv6], an optional port, and
// nothing else ("?transport=udp" is allowed). The scheme is compared byte for
// byte.
std::optional<StunServer> parse_stun_url(std::string_view url);

inline constexpr std::size_t kMaxStunServers = 8;

// Of the URLs given, in order, the first 8 that parse as "stun:" URLs.
std::vector<StunServer> stun_servers_of(const std::vector<std::string>& urls);

// The value of the first "a=ice-ufrag:" line of a description.
std::optional<std::string> sdp_ice_ufrag(std::string_view sdp);

}  // namespace virtualdesktop::shared_port
