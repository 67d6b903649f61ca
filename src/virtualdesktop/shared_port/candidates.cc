/*
 * Turns addresses on the shared port into ICE candidate lines, and reads STUN URLs and session
 * descriptions. The functions keep no state, and a single input that cannot be used gives an empty
 * optional. A candidate line is put together from a checked address, a hash of its type and base,
 * and a priority made from its type and rank. `stun_servers_of` passes URLs through
 * `parse_stun_url` and skips those it refuses.
 */
#include "virtualdesktop/shared_port/candidates.h"

#include <charconv>

#include "base/log.h"

namespace virtualdesktop::shared_port {

namespace {

constexpr std::string_view kTarget = "virtualdesktop_transport::shared_port";

// RFC 8445 type preferences.
constexpr std::uint32_t kHostPreference = 126;
constexpr std::uint32_t kReflexivePreference = 100;

// FNV-1a: candidates of one type and base share a foundation, others differ.
std::uint32_t foundation_of(std::string_view type, const Endpoint& base) {
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 16777619u;
    }
  };
  mix(type);
  // The port stays out of the hash, so candidates of one type on the same address share a
  // foundation whatever their ports.
  mix(base.address().to_string());
  return h;
}

bool usable(const Endpoint& e) { return e.port() != 0 && !e.address().is_unspecified(); }

}  // namespace

std::optional<std::string> shared_port_candidate_line(CandidateType type, const Endpoint& address,
                                                      const Endpoint& related, std::size_t rank) {
  bool reflexive = type == CandidateType::server_reflexive;
  bool ok = usable(address) &&
            (!reflexive || (usable(related) && related.address().is_v6() == address.address().is_v6()));
  if (!ok) {
    base::log::debug(kTarget, "a candidate on the shared port that cannot be made",
                     {{"address", address.address().to_string()}, {"port", address.port()}});
    return std::nullopt;
  }
  std::string_view name = reflexive ? "srflx" : "host";
  // A reflexive candidate is grouped by the local address it was learnt from, not by its public
  // address.
  const Endpoint& base = reflexive ? related : address;
  // The clamp keeps the subtraction from wrapping: rank 0 gives 65535, and rank 65535 or more
  // gives 0.
  std::uint32_t local_preference = 65535 - static_cast<std::uint32_t>(std::min<std::size_t>(rank, 65535));
  // Type in the top byte, rank in the next two, 256 minus the component in the last. A host of
  // rank 0 gets 126 * 2^24 + 65535 * 256 + 255 = 2130706431.
  std::uint32_t priority = ((reflexive ? kReflexivePreference : kHostPreference) << 24) |
                           (local_preference << 8) | (256 - 1);
  std::string line = "candidate:" + std::to_string(foundation_of(name, base)) + " 1 udp " +
                     std::to_string(priority) + " " + address.address().to_string() + " " +
                     std::to_string(address.port()) + " typ " + std::string(name);
  if (reflexive) {
    line += " raddr " + related.address().to_string() + " rport " + std::to_string(related.port());
  }
  line += " generation 0";
  return line;
}

std::optional<StunServer> parse_stun_url(std::string_view url) {
  constexpr std::string_view kScheme = "stun:";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  constexpr std::string_view kUdp = "?transport=udp";
  if (rest.ends_with(kUdp)) rest.remove_suffix(kUdp.size());
  if (rest.empty() || rest.find_first_of("?/@ ") != std::string_view::npos) return std::nullopt;

  StunServer out;
  // Left empty when the URL names no port, which keeps the default; a colon with nothing after it
  // must therefore be refused separately below.
  std::string_view port_text;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
    // Only an IPv6 literal may stand in brackets. The parsed address is dropped because `host`
    // keeps the text.
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(out.host, ec);
    if (ec) return std::nullopt;
  } else {
    // The first colon splits, so an IPv6 address without brackets is refused: 2001:db8::1 would
    // leave "db8::1" as its port.
    auto colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (out.host.empty()) return std::nullopt;
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // `from_chars` stops at the first non-digit, so "12x" yields 12 with `end` short of the text;
    // the comparison catches that.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::vector<StunServer> stun_servers_of(const std::vector<std::string>& urls) {
  std::vector<StunServer> out;
  for (const auto& u : urls) {
    // The bound counts servers kept, so refused URLs take no place.
    if (out.size() == kMaxStunServers) break;
    if (auto s = parse_stun_url(u)) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::string> sdp_ice_ufrag(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=ice-ufrag:";
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
    // On a last line without a newline, `nl + 1` would wrap to 0 and the loop would never end.
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace virtualdesktop::shared_port
