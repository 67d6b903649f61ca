#include "virtualdesktop/peer/trust/service_trust.h"

#include <cstdlib>

#include "base/log.h"

namespace virtualdesktop::peer {

namespace {

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  // Whole milliseconds, towards zero.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

ServiceClock::ServiceClock(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

void check_service_clock(ServiceClock& clock, std::chrono::system_clock::time_point service_time) {
  const std::int64_t ahead = unix_millis(service_time) - unix_millis(clock.clock_->system_now());
  const std::int64_t previous = clock.ahead_ms_.exchange(ahead, std::memory_order_relaxed);
  // Both values come from system clock readings, far from the type's end.
  if (std::llabs(ahead - previous) <= 1000) return;
  base::log::info("desktop_session::participant", "the service's clock differs from this computer's",
                  {{"ahead_ms", ahead}});
}

std::chrono::system_clock::time_point service_now(const ServiceClock& clock) {
  return clock.local_clock().system_now() + std::chrono::milliseconds(clock.ahead_ms());
}

ServiceKeysSlot::ServiceKeysSlot(ServiceKeys keys) : keys_(std::make_shared<const ServiceKeys>(std::move(keys))) {}

void ServiceKeysSlot::replace(ServiceKeys keys) {
  auto fresh = std::make_shared<const ServiceKeys>(std::move(keys));
  std::lock_guard lock(mutex_);
  keys_.swap(fresh);
}

std::shared_ptr<const ServiceKeys> ServiceKeysSlot::current() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

ServiceTrust::ServiceTrust(std::string issuer, std::shared_ptr<ServiceKeysSlot> keys,
                           std::shared_ptr<ServiceClock> clock)
    : issuer_(std::move(issuer)), keys_(std::move(keys)), clock_(std::move(clock)) {}

WallTime ServiceTrust::service_now() const { return WallTime::from_system(peer::service_now(*clock_)); }

bool verify_service_signature(const ServiceTrust& trust, std::string_view key_id, std::string_view scope,
                              std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  // The set is taken under the slot's lock and checked outside it: a renewal
  // that replaces it meanwhile leaves this check on the set it began with.
  const auto keys = trust.keys().current();
  return find_service_key(*keys, key_id, scope, message, signature);
}

}  // namespace virtualdesktop::peer
