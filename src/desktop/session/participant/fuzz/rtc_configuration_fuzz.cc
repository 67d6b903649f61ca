// The service's RTC configuration from its JSON answer to the servers the
// peer link hands to the stack: read, converted, checked, stripped of STUN
// URLs for the shared port, and those URLs read as STUN servers. What passes
// keeps the promised bounds and order, and a STUN server that reads is
// written back as a URL that reads the same.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/session/participant/signal_intake.h"
#include "json/codec.h"
#include "norla/v1/peer_connection.h"
#include "virtualdesktop/peer/rtc_configuration.h"
#include "virtualdesktop/shared_port/candidates.h"

using namespace virtualdesktop;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_stun_url(const std::string& url) {
  const auto server = shared_port::parse_stun_url(url);
  if (!server) return;
  require(url.starts_with("stun:") && !server->host.empty() && server->port != 0);
  const bool v6 = server->host.find(':') != std::string::npos;
  const std::string text =
      "stun:" + (v6 ? "[" + server->host + "]" : server->host) + ":" + std::to_string(server->port);
  require(shared_port::parse_stun_url(text) == server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto resource = json::from_json<norla::v1::RtcConfiguration>(text);
  if (!resource) return 0;
  const auto config = desktop::session::rtc_configuration_from_resource(*resource);
  require(config.ice_servers.size() == resource->ice_servers.size());

  std::vector<std::string> all_urls;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      all_urls.push_back(url);
      check_stun_url(url);
    }
  }
  const auto stun = shared_port::stun_servers_of(all_urls);
  require(stun.size() <= shared_port::kMaxStunServers);

  // 2026-01-01T00:00:00Z: expiries before it are refused.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  auto checked = peer::check_rtc_configuration(config, now);
  if (!checked) {
    require(!checked.error().text.empty());
    return 0;
  }
  require(checked->relay_only == (config.transport_policy == peer::kRelayTransportPolicy));
  require(checked->ice_servers.size() <= 8);
  std::vector<std::string> kept;
  for (const auto& server : checked->ice_servers) {
    require(!server.urls.empty());
    for (const auto& url : server.urls) {
      require(url.size() >= 5 && url.size() <= 1024);
      require(url.find_first_of(std::string_view("\0@\r\n", 4)) == std::string::npos);
      require(url.starts_with("stun:") || url.starts_with("turn:") || url.starts_with("turns:"));
      if (!url.starts_with("stun:")) require(!server.username.empty() && !server.credential.empty());
      kept.push_back(url);
    }
  }
  require(kept == all_urls);  // every URL, in order
  require(kept.size() <= 8);

  auto shared = *checked;
  peer::remove_stun_urls(shared);
  for (const auto& server : shared.ice_servers) {
    require(!server.urls.empty());
    for (const auto& url : server.urls) require(!url.starts_with("stun:"));
  }
  auto twice = shared;
  peer::remove_stun_urls(twice);
  require(twice.ice_servers.size() == shared.ice_servers.size());
  return 0;
}
