#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "eventbus/v1/ticket.h"

// The client's frames on the event bus's websocket and the timing rules of
// the realtime task.
namespace desktop_service::realtime {

// Compact JSON objects with their keys in ascending order; every id is the
// decimal number as a JSON string.
std::string authenticate_frame(std::string_view client_id, std::uint64_t id,
                               std::string_view ticket);
std::string subscribe_frame(std::uint64_t id, const std::vector<std::string>& topics);
std::string ping_frame(std::uint64_t id);

// The wait before reconnecting after `failures` ended connections: a base of
// 2^min(failures, 5) seconds cut to 30 s, spread over 0.75 to 1.25 times the
// base by the random byte `jitter`.
std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::uint8_t jitter);

// When to renew `ticket`: 30 s before it expires, but never sooner than 1 s
// from now. The expiry is compared with the clock's wall time.
base::Clock::time_point ticket_renewal_deadline(const eventbus::v1::RealtimeTicket& ticket,
                                                const base::Clock& clock);

}  // namespace desktop_service::realtime
