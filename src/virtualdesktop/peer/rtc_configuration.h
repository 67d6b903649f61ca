#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace virtualdesktop::peer {

// Why a native peer connection could not be made.
struct NativeError {
  enum class Kind : std::uint8_t { malformed = 0, refused = 1, unavailable = 2 };
  Kind kind;
  std::string text;

  const std::string& display() const { return text; }
  friend bool operator==(const NativeError&, const NativeError&) = default;
};

inline constexpr std::string_view kNoRuntimeText = "no asynchronous runtime is available";

struct IceServer {
  std::vector<std::string> urls;
  std::string username;    // empty when not given
  std::string credential;  // empty when not given
};

// The service's RTC configuration as the peer link hands it to the native
// layer.
struct RtcConfiguration {
  struct Expiry {
    std::int64_t seconds = 0;       // since the Unix epoch
    std::uint32_t nanoseconds = 0;
  };
  std::optional<Expiry> expiry;
  std::vector<IceServer> ice_servers;
  std::uint32_t transport_policy = 0;  // 2: relay candidates only
};

inline constexpr std::uint32_t kRelayTransportPolicy = 2;

struct CheckedRtcConfiguration {
  std::vector<IceServer> ice_servers;  // servers without any URL are left out
  bool relay_only = false;
};

// With the session's shared UDP port the port itself asks the STUN servers:
// every URL that begins with "stun:" (byte for byte; "STUN:" and "stuns:"
// stay) is taken out, and so is every server left without URLs.
void remove_stun_urls(CheckedRtcConfiguration& config);

// Checks the servers, their credentials and their expiry against `now`; the
// first failing check decides.
base::Result<CheckedRtcConfiguration, NativeError> check_rtc_configuration(
    const RtcConfiguration& config, std::chrono::system_clock::time_point now);

}  // namespace virtualdesktop::peer
