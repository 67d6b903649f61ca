/*
 * Keeps virtual time as one atomic nanosecond offset added to a fixed steady start and a fixed
 * wall start, so both readings move together. sleep_until parks a handler and files it under its
 * deadline; set_now moves only the offset, and fire_due then completes what has come due, so a
 * caller moves time first and fires second. mu_ guards the map and the sequence number, and each
 * sleeper's own mutex guards its wait list.
 */
#include "base/testing/manual_clock.h"

#include <boost/asio/async_result.hpp>

#include <vector>

namespace base::testing {

ManualClock::ManualClock(system_time wall_start)
    : wall_start_(wall_start), start_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

Clock::time_point ManualClock::now() const {
  return start_ + std::chrono::nanoseconds(now_ns_.load(std::memory_order_acquire));
}

Clock::system_time ManualClock::system_now() const {
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(now_ns_.load(std::memory_order_acquire)));
}

void ManualClock::set_now(time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count();
  std::int64_t cur = now_ns_.load();
  // A failed exchange reloads cur, so the loop ends with ns stored or with time already at ns or
  // later.
  while (ns > cur && !now_ns_.compare_exchange_weak(cur, ns)) {
  }
}

Task<void> ManualClock::sleep_until(time_point deadline) {
  auto sleeper = std::make_shared<Sleeper>();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [&](auto handler) {
        if (deadline <= now()) {
          detail::complete_later(std::move(handler), error_code{});
          return;
        }
        {
          // Released before mu_ is taken: fire_due and prune_locked lock mu_ first and the sleeper
          // second, so nesting them the other way round here could deadlock.
          std::lock_guard lock(sleeper->mu);
          detail::WaitList<>::park(sleeper, &Sleeper::waiters, std::move(handler));
        }
        std::lock_guard lock(mu_);
        sleepers_.emplace(std::pair(deadline, ++seq_), sleeper);
      },
      asio::use_awaitable);
}

void ManualClock::prune_locked() {
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    std::lock_guard lock(it->second->mu);
    if (it->second->waiters.empty()) {
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ManualClock::fire_due() {
  std::vector<detail::WaitList<>::Handler> due;
  {
    std::lock_guard lock(mu_);
    auto t = now();
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= t) {
      // This share keeps the sleeper's mutex alive after the erase, until l2 has unlocked it.
      auto sleeper = sleepers_.begin()->second;
      sleepers_.erase(sleepers_.begin());
      std::lock_guard l2(sleeper->mu);
      if (!sleeper->waiters.empty()) due.push_back(sleeper->waiters.pop_front());
    }
  }
  // Completed once mu_ is released, in deadline order; entries without a waiter were dropped and
  // are not counted.
  for (auto& h : due) detail::complete_later(std::move(h), error_code{});
  return due.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() {
  std::lock_guard lock(mu_);
  prune_locked();
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.first;
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mu_);
  prune_locked();
  return sleepers_.size();
}

}  // namespace base::testing
