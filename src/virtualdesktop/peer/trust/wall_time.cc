/*
 * Brings system clock readings and protobuf timestamps to one scale of 100-nanosecond ticks, so
 * that they can be compared. A clock reading is converted directly, while a timestamp is checked
 * first and may give nothing.
 */
#include "virtualdesktop/peer/trust/wall_time.h"

#include <limits>

namespace virtualdesktop::peer {

WallTime WallTime::from_system(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // 100-ns ticks, cut towards the past; the system clock's range fits easily.
  const auto ticks = floor<duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(t.time_since_epoch());
  return WallTime{ticks.count() + kUnixEpoch};
}

std::optional<WallTime> wall_time_from_timestamp(const std::optional<::google::protobuf::Timestamp>& ts) {
  if (!ts || ts->seconds < 0 || ts->nanos < 0 || ts->nanos > 999'999'999) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kUnixEpoch = WallTime::kUnixEpoch;
  constexpr std::int64_t kTicksPerSecond = WallTime::kTicksPerSecond;
  const std::int64_t sub = ts->nanos / 100;
  // The limit is rearranged so that the test itself cannot overflow; seconds that pass it keep the
  // sum below within kMax.
  if (ts->seconds > (kMax - kUnixEpoch - sub) / kTicksPerSecond) return std::nullopt;
  return WallTime{ts->seconds * kTicksPerSecond + sub + kUnixEpoch};
}

}  // namespace virtualdesktop::peer
