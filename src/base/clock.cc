#include "base/clock.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace base {

Task<void> RealClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class ClockService : public asio::execution_context::service {
 public:
  using key_type = ClockService;
  static inline asio::execution_context::id id;

  explicit ClockService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), clock_(std::make_shared<RealClock>()) {}

  std::shared_ptr<Clock> get() {
    std::lock_guard lock(mu_);
    return clock_;
  }
  void set(std::shared_ptr<Clock> c) {
    std::lock_guard lock(mu_);
    clock_ = std::move(c);
  }

 private:
  void shutdown() override {}
  std::mutex mu_;
  std::shared_ptr<Clock> clock_;
};

asio::execution_context& context_of(const Executor& ex) {
  return asio::query(ex, asio::execution::context);
}

}  // namespace

Clock& clock_of(asio::execution_context& ctx) { return *asio::use_service<ClockService>(ctx).get(); }
Clock& clock_of(const Executor& ex) { return clock_of(context_of(ex)); }
std::shared_ptr<Clock> shared_clock_of(const Executor& ex) {
  return asio::use_service<ClockService>(context_of(ex)).get();
}
void set_clock(asio::execution_context& ctx, std::shared_ptr<Clock> clock) {
  asio::use_service<ClockService>(ctx).set(std::move(clock));
}

Task<void> sleep(Clock::duration d) {
  auto clock = shared_clock_of(co_await asio::this_coro::executor);
  co_await clock->sleep_until(clock->now() + d);
}

Task<void> sleep_until(Clock::time_point deadline) {
  auto clock = shared_clock_of(co_await asio::this_coro::executor);
  co_await clock->sleep_until(deadline);
}

}  // namespace base
