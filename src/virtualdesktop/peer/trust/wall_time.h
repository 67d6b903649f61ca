#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

#include "google/protobuf/timestamp.pb.h"

namespace virtualdesktop::peer {

// A wall-clock instant as authorizations compare it: a signed count of
// 100-nanosecond intervals since 1601-01-01 00:00 UTC. Its range reaches far
// beyond the system clock's (whose nanoseconds end in 2262), so timestamps of
// any year up to 9999 are held exactly.
struct WallTime {
  static constexpr std::int64_t kTicksPerSecond = 10'000'000;
  // 1970-01-01 00:00 UTC.
  static constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;

  std::int64_t ticks = 0;

  // Sub-tick parts are cut towards the past.
  static WallTime from_system(std::chrono::system_clock::time_point t);

  friend constexpr bool operator==(const WallTime&, const WallTime&) = default;
  friend constexpr auto operator<=>(const WallTime&, const WallTime&) = default;
};

// seconds x 10,000,000 + nanos / 100 + the Unix epoch; nothing when the
// timestamp is absent, its seconds are negative, its nanos lie outside
// 0..999,999,999 or the count does not fit.
std::optional<WallTime> wall_time_from_timestamp(const std::optional<::google::protobuf::Timestamp>& ts);

}  // namespace virtualdesktop::peer
