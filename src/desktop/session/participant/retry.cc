#include "desktop/session/participant/retry.h"

namespace desktop::session {

bool session_unavailable(const desktop_norla::NorlaApiError& error) {
  return has_service_reason(error, "SESSION_UNAVAILABLE");
}

base::Clock::duration unavailable_pause(const desktop_norla::NorlaApiError& error) {
  if (auto delay = service_retry_delay(error)) {
    // A delay the clock cannot hold would never end: cap it at a day.
    constexpr auto kLongest = std::chrono::hours(24);
    if (*delay > kLongest) return kLongest;
    return std::chrono::duration_cast<base::Clock::duration>(*delay);
  }
  return kUnavailablePause;
}

}  // namespace desktop::session
