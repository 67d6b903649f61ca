/*
 * Decides whether a failure invites another try and how long to wait first, from the error itself
 * or from a count of aborted attempts.
 */
#include "desktop/session/participant/retry.h"

#include <algorithm>

namespace desktop::session {

bool session_unavailable(const desktop_service::NorlaApiError& error) {
  return has_service_reason(error, "SESSION_UNAVAILABLE");
}

base::Clock::duration unavailable_pause(const desktop_service::NorlaApiError& error) {
  if (auto delay = service_retry_delay(error)) {
    // A delay the clock cannot hold would never end: cap it at a day.
    constexpr auto kLongest = std::chrono::hours(24);
    if (*delay > kLongest) return kLongest;
    return std::chrono::duration_cast<base::Clock::duration>(*delay);
  }
  return kUnavailablePause;
}

base::Clock::duration aborted_pause(std::uint32_t aborted) {
  base::Clock::duration pause = kFirstAbortedPause;
  // Stopping at the ceiling keeps the doubling bounded: 5 gives 800 ms, and 6 reaches 1600 ms,
  // which min cuts to a second.
  for (std::uint32_t i = 1; i < aborted && pause < kLongestAbortedPause; ++i) pause *= 2;
  return std::min<base::Clock::duration>(pause, kLongestAbortedPause);
}

}  // namespace desktop::session
