/*
 * Attaches one clock to each execution context and routes the free sleep functions through it. A
 * context without an installed clock gets a RealClock on first use, so set_clock should run before
 * tasks begin to wait.
 */
#include "base/clock.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/detail/context_value.h"

namespace base {

Task<void> RealClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

std::shared_ptr<Clock> clock_ptr(asio::execution_context& ctx) {
  return detail::context_value<Clock>(ctx).get_or_make([] { return std::make_shared<RealClock>(); });
}

}  // namespace

// The reference does not keep the clock alive; code that suspends while using it should take
// shared_clock_of instead.
Clock& clock_of(asio::execution_context& ctx) { return *clock_ptr(ctx); }
Clock& clock_of(const Executor& ex) { return clock_of(asio::query(ex, asio::execution::context)); }
std::shared_ptr<Clock> shared_clock_of(const Executor& ex) {
  return clock_ptr(asio::query(ex, asio::execution::context));
}
void set_clock(asio::execution_context& ctx, std::shared_ptr<Clock> clock) {
  detail::context_value<Clock>(ctx).set(std::move(clock));
}

Task<void> sleep(Clock::duration d) {
  // Held in the coroutine frame, so the clock outlives the wait even if set_clock replaces it
  // meanwhile.
  auto clock = shared_clock_of(co_await asio::this_coro::executor);
  co_await clock->sleep_until(clock->now() + d);
}

Task<void> sleep_until(Clock::time_point deadline) {
  auto clock = shared_clock_of(co_await asio::this_coro::executor);
  co_await clock->sleep_until(deadline);
}

}  // namespace base
