#pragma once

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <memory>

#include "base/async.h"

namespace base {

// Every wait of the program goes through a Clock, so that tests can run
// protocol timeouts of minutes in virtual time. Each execution context has one
// clock (the real one unless a test installs another); `sleep`, `sleep_until`
// and `timeout` use the clock of the awaiting task's context.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time for deadlines and intervals.
  virtual time_point now() const = 0;
  // Wall-clock time for certificate and token lifetimes and log records.
  virtual system_time system_now() const = 0;
  // Completes at or after `deadline`; cancellable like any operation.
  virtual Task<void> sleep_until(time_point deadline) = 0;
};

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  system_time system_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(time_point deadline) override;
};

// The clock of an execution context.
Clock& clock_of(asio::execution_context& ctx);
Clock& clock_of(const Executor& ex);
std::shared_ptr<Clock> shared_clock_of(const Executor& ex);
void set_clock(asio::execution_context& ctx, std::shared_ptr<Clock> clock);

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point deadline);

}  // namespace base
