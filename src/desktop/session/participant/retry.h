#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/async.h"
#include "base/clock.h"
#include "desktop/session/participant/participant_api.h"

namespace desktop::session {

// A run of attempts of one service call stops after this many.
inline constexpr std::uint32_t kMaxServiceAttempts = 30;
// The pause after "SESSION_UNAVAILABLE" without a retry delay.
inline constexpr auto kUnavailablePause = std::chrono::seconds(1);
// The pauses before a new PeerConnection after "PEER_CONNECTION_ABORTED".
// The service answers so as soon as the agent does not take an offer (an
// agent that is gone answers nothing at all), so new offers at once would
// send it a run of 30 requests within milliseconds. The first pause is 50 ms,
// each next one twice as long, up to a second: at most five requests in the
// first second and one a second after that, and a whole run of attempts still
// ends within about 26 seconds, so a join against a machine that is gone
// fails soon enough for its windows to leave the desktop.
inline constexpr auto kFirstAbortedPause = std::chrono::milliseconds(50);
inline constexpr auto kLongestAbortedPause = std::chrono::seconds(1);

// Whether a failure is the service saying "try again later" in its error body.
bool session_unavailable(const desktop_service::NorlaApiError& error);
// The error body's retry delay, else one second.
base::Clock::duration unavailable_pause(const desktop_service::NorlaApiError& error);
// The pause after the `aborted`-th "PEER_CONNECTION_ABORTED" of one run of
// attempts (counted from 1).
base::Clock::duration aborted_pause(std::uint32_t aborted);

// Runs `operation` (a callable giving a fresh Task<ApiResult<T>> per
// attempt, so that each attempt carries a current token and its own copy of
// the request) until it succeeds or fails with anything but
// "SESSION_UNAVAILABLE"; at most 30 attempts, pausing for the service's
// retry delay (else a second) between them. The last failure is returned.
template <typename Operation>
auto retry_while_unavailable(Operation operation) -> std::invoke_result_t<Operation&> {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = co_await operation();
    if (result || attempt >= kMaxServiceAttempts || !session_unavailable(result.error())) co_return result;
    co_await base::sleep(unavailable_pause(result.error()));
  }
}

}  // namespace desktop::session
