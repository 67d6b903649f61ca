#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "virtualdesktop/peer/trust/service_keys.h"
#include "virtualdesktop/peer/trust/wall_time.h"

// What the participant lends the peer link to trust the service: its keys,
// which renewals replace, and its clock.
namespace virtualdesktop::peer {

// The estimate of how far the service's clock is ahead of this computer's,
// in milliseconds (negative when behind). One atomic value, shared by the
// participant and the peer link; `clock` is where "this computer's time" is
// read, so tests can run it in virtual time.
class ServiceClock {
 public:
  explicit ServiceClock(std::shared_ptr<base::Clock> clock);

  std::int64_t ahead_ms() const { return ahead_ms_.load(std::memory_order_relaxed); }
  base::Clock& local_clock() const { return *clock_; }

 private:
  friend void check_service_clock(ServiceClock& clock, std::chrono::system_clock::time_point service_time);

  std::shared_ptr<base::Clock> clock_;
  std::atomic<std::int64_t> ahead_ms_{0};
};

// Replaces the estimate with `service_time` (a time the service stamped just
// now, such as a fresh authorization's issue time) minus this computer's
// time, both in whole Unix milliseconds; a change of more than a second is
// logged as "the service's clock differs from this computer's".
void check_service_clock(ServiceClock& clock, std::chrono::system_clock::time_point service_time);

// This computer's time shifted by the estimate.
std::chrono::system_clock::time_point service_now(const ServiceClock& clock);

// The participant's current ServiceKeys. A renewal replaces the whole set, so
// every check sees either the old set or the new one.
class ServiceKeysSlot {
 public:
  explicit ServiceKeysSlot(ServiceKeys keys);

  void replace(ServiceKeys keys);
  std::shared_ptr<const ServiceKeys> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ServiceKeys> keys_;
};

// Verifies service signatures and tells service time; made once per join.
class ServiceTrust {
 public:
  // `issuer`: the issuer of the authorization the participant received when
  // it joined; it never changes afterwards.
  ServiceTrust(std::string issuer, std::shared_ptr<ServiceKeysSlot> keys, std::shared_ptr<ServiceClock> clock);

  const std::string& issuer() const { return issuer_; }
  // The current service time, as authorizations compare it.
  WallTime service_now() const;

  const ServiceKeysSlot& keys() const { return *keys_; }

 private:
  std::string issuer_;
  std::shared_ptr<ServiceKeysSlot> keys_;
  std::shared_ptr<ServiceClock> clock_;
};

// `find_service_key` on the keys held at this moment.
bool verify_service_signature(const ServiceTrust& trust, std::string_view key_id, std::string_view scope,
                              std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace virtualdesktop::peer
