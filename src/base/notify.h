#pragma once

#include <boost/asio/async_result.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <mutex>

#include "base/async.h"
#include "base/detail/wait_list.h"

namespace base {

// Wakes tasks that wait for something to happen.
// - notify_one wakes one waiter, or stores a single permit that the next
//   wait takes at once;
// - notify_all wakes every waiter registered before it. A task registers
//   first, then checks its condition, then waits, so a notify_all between the
//   check and the wait is not missed:
//
//     auto w = notifier.register_waiter();
//     if (!condition()) co_await w.wait();
class Notifier {
  struct State {
    std::mutex mu;
    bool permit = false;
    std::uint64_t generation = 0;  // counts notify_all calls
    detail::WaitList<> waiters;
  };

 public:
  class Registration {
   public:
    auto wait() {
      return detail::wait_or_park(st_, &State::waiters, [gen = generation_](State& s) {
        if (s.generation != gen) return true;
        return std::exchange(s.permit, false);
      });
    }

   private:
    friend class Notifier;
    Registration(std::shared_ptr<State> st, std::uint64_t gen) : st_(std::move(st)), generation_(gen) {}
    std::shared_ptr<State> st_;
    std::uint64_t generation_;
  };

  Notifier() : st_(std::make_shared<State>()) {}

  Registration register_waiter() const {
    std::lock_guard lock(st_->mu);
    return Registration(st_, st_->generation);
  }

  // Waits for the next notify_one (or a stored permit) or notify_all.
  Task<void> notified() const { co_await register_waiter().wait(); }

  void notify_one() {
    std::optional<detail::WaitList<>::Handler> h;
    {
      std::lock_guard lock(st_->mu);
      if (st_->waiters.empty()) {
        st_->permit = true;
        return;
      }
      h = st_->waiters.pop_front();
    }
    detail::complete_later(std::move(*h), error_code{});
  }

  void notify_all() {
    std::vector<detail::WaitList<>::Handler> hs;
    {
      std::lock_guard lock(st_->mu);
      ++st_->generation;
      hs = st_->waiters.take_all();
    }
    for (auto& h : hs) detail::complete_later(std::move(h), error_code{});
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace base
