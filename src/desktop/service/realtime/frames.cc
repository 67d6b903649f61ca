/*
 * Builds the JSON text of the client's frames and computes two waits, one before reconnecting and
 * one before renewing a ticket. The functions keep no state: frame ids, failure counts, jitter and
 * the clock all come from the caller.
 */
#include "desktop/service/realtime/frames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace desktop_service::realtime {

// nlohmann::json objects are std::map-backed, so dump() writes keys sorted.
std::string authenticate_frame(std::string_view client_id, std::uint64_t id,
                               std::string_view ticket) {
  nlohmann::json frame = {{"client_id", client_id},
                          {"id", std::to_string(id)},
                          {"ticket", ticket},
                          {"type", "authenticate"}};
  return frame.dump();
}

std::string subscribe_frame(std::uint64_t id, const std::vector<std::string>& topics) {
  nlohmann::json frame = {
      {"id", std::to_string(id)}, {"topics", nlohmann::json::array()}, {"type", "subscribe"}};
  // Topics keep the caller's order and any duplicates; an empty list still sends an empty array.
  for (const std::string& t : topics) frame["topics"].push_back(t);
  return frame.dump();
}

std::string ping_frame(std::uint64_t id) {
  nlohmann::json frame = {{"id", std::to_string(id)}, {"type", "ping"}};
  return frame.dump();
}

std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::uint8_t jitter) {
  const std::uint32_t e = std::min<std::uint32_t>(failures, 5);
  const double base = std::min(std::ldexp(1.0, static_cast<int>(e)), 30.0);
  // Jitter 0 adds nothing and 255 adds half the base. Three failures give a base of 8 s and so a
  // wait of 6 to 10 s.
  const double seconds = base * 0.75 + 2.0 * (base * (jitter / 255.0 * 0.25));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

base::Clock::time_point ticket_renewal_deadline(const eventbus::v1::RealtimeTicket& ticket,
                                                const base::Clock& clock) {
  using namespace std::chrono;
  const auto expiry = sys_seconds(seconds(ticket.expires_at.seconds)) +
                      nanoseconds(ticket.expires_at.nanos);
  const auto now = time_point_cast<nanoseconds>(clock.system_now());
  const nanoseconds left = std::max(nanoseconds(expiry - now), nanoseconds(0));
  const nanoseconds wait = std::max(left - seconds(30), nanoseconds(seconds(1)));
  // The time left is measured in wall time but added to now(), because the deadline is a
  // base::Clock time point.
  return clock.now() + duration_cast<base::Clock::duration>(wait);
}

}  // namespace desktop_service::realtime
