/*
 * Checks an RTC configuration against a given time and copies what passes into the checked form.
 * check_rtc_configuration tests the server count and the expiry first, then credentials and URLs
 * server by server through check_url. It builds the result only after all checks have passed, so a
 * failure never yields a half-filled one. Failures come back as a NativeError: refused for time
 * problems, malformed for the rest. remove_stun_urls is a separate step that edits an already
 * checked configuration in place.
 */
#include "virtualdesktop/peer/rtc_configuration.h"

namespace virtualdesktop::peer {

namespace {

constexpr std::size_t kMaxIceServers = 8;
// Counted over all servers together, not per server.
constexpr std::size_t kMaxIceUrls = 8;
constexpr std::size_t kMaxCredential = 512;
constexpr std::size_t kMaxUrl = 1024;
constexpr std::int64_t kMaxExpirySeconds = 253402300799;  // the last second of 9999
// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochIn1601Ticks = 116444736000000000;

NativeError malformed(std::string_view text) {
  return NativeError{NativeError::Kind::malformed, std::string(text)};
}
NativeError refused(std::string_view text) {
  return NativeError{NativeError::Kind::refused, std::string(text)};
}

// Decodes each sequence to its code point, because the bit patterns of the bytes alone would let
// overlong forms and surrogates through. For example C0 80 has one continuation byte and decodes
// to 0, which is below kMin[1] = 0x80, so it is rejected.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast a byte such as 0xFF would be negative and pass as
    // ASCII in the comparison below.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte announces more bytes than the text has left.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<NativeError> check_url(std::string_view url, const IceServer& server) {
  constexpr std::string_view kUdp = "?transport=udp";
  constexpr std::string_view kTcp = "?transport=tcp";
  // A query may only name the transport; the first "?" must begin that suffix.
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view rest = url.substr(q);
    if (rest != kUdp && rest != kTcp) return malformed("ICE server URL");
  }
  if (url.size() > kMaxUrl) return malformed("ICE server URL");
  if (!valid_utf8(url)) return malformed("ICE server URL");
  for (char c : url) {
    // A zero byte, "@" and line breaks are all valid UTF-8, so the check above does not catch
    // them.
    if (c == '\0' || c == '@' || c == '\r' || c == '\n') return malformed("ICE server URL");
  }
  if (url.size() < 5) return malformed("ICE server scheme");
  bool no_credentials = server.username.empty() || server.credential.empty();
  if (url.starts_with("stun:")) {
    // Either value alone is enough to refuse a STUN URL, while TURN needs both.
    if (!server.username.empty() || !server.credential.empty()) {
      return malformed("STUN with credentials");
    }
    return std::nullopt;
  }
  if (url.starts_with("turns:")) {
    // 20 is "turns:" (6 bytes) plus the suffix (14), the shortest URL that can hold both.
    if (url.size() >= 20 && url.ends_with(kUdp)) return malformed("TURNS over UDP");
    if (no_credentials) return malformed("TURN without credentials");
    return std::nullopt;
  }
  if (url.starts_with("turn:")) {
    if (no_credentials) return malformed("TURN without credentials");
    return std::nullopt;
  }
  return malformed("ICE server scheme");
}

std::int64_t ticks_since_1601(std::chrono::system_clock::time_point t) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  auto ticks = std::chrono::floor<Ticks>(t.time_since_epoch()).count();
  return ticks + kUnixEpochIn1601Ticks;
}

}  // namespace

base::Result<CheckedRtcConfiguration, NativeError> check_rtc_configuration(
    const RtcConfiguration& config, std::chrono::system_clock::time_point now) {
  if (config.ice_servers.size() > kMaxIceServers) {
    return base::make_unexpected(malformed("too many ICE servers"));
  }
  if (config.expiry) {
    const auto& e = *config.expiry;
    if (e.seconds < 0 || e.seconds > kMaxExpirySeconds || e.nanoseconds >= 1000000000u) {
      return base::make_unexpected(refused("time"));
    }
    // The range check above keeps this within int64: the largest expiry gives about 2.65e18 ticks,
    // the type holds about 9.22e18. Nanoseconds are cut to whole ticks, matching the floor applied
    // to now.
    std::int64_t expiry = e.seconds * 10000000 + e.nanoseconds / 100 + kUnixEpochIn1601Ticks;
    if (!(ticks_since_1601(now) < expiry)) {
      return base::make_unexpected(refused("ICE servers expired"));
    }
  }
  std::size_t urls = 0;
  for (const auto& server : config.ice_servers) {
    if (server.username.size() > kMaxCredential || server.credential.size() > kMaxCredential) {
      return base::make_unexpected(malformed("ICE credential"));
    }
    for (const auto& url : server.urls) {
      if (auto err = check_url(url, server)) return base::make_unexpected(std::move(*err));
    }
    urls += server.urls.size();
  }
  // Tested after the loop, so a bad credential or URL is reported before an excess of URLs.
  if (urls > kMaxIceUrls) return base::make_unexpected(malformed("too many ICE servers"));

  CheckedRtcConfiguration out;
  out.relay_only = config.transport_policy == kRelayTransportPolicy;
  for (const auto& server : config.ice_servers) {
    // The stack refuses a server without URLs as a whole peer connection.
    if (!server.urls.empty()) out.ice_servers.push_back(server);
  }
  return out;
}

void remove_stun_urls(CheckedRtcConfiguration& config) {
  for (auto& server : config.ice_servers) {
    std::erase_if(server.urls, [](const std::string& url) { return url.starts_with("stun:"); });
  }
  // Must follow the loop above, which is what leaves servers without URLs.
  std::erase_if(config.ice_servers, [](const IceServer& s) { return s.urls.empty(); });
}

}  // namespace virtualdesktop::peer
