#pragma once

#include <boost/asio/async_result.hpp>

#include <memory>
#include <utility>
#include <mutex>

#include "base/async.h"
#include "base/detail/wait_list.h"

namespace base {

// An asynchronous mutex for critical sections that wait. Waiters get the lock
// in the order they asked for it; unlocking hands it straight to the next one.
class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitList<> waiters;

    void unlock() {
      std::optional<detail::WaitList<>::Handler> next;
      {
        std::lock_guard lock(mu);
        if (waiters.empty()) {
          locked = false;
          return;
        }
        next = waiters.pop_front();  // stays locked: ownership moves to `next`
      }
      detail::complete_later(std::move(*next), error_code{});
    }
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return st_ != nullptr; }
    void unlock() {
      if (auto st = std::move(st_)) st->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}

  Task<Guard> lock() {
    co_await detail::wait_or_park(st_, &State::waiters,
                                  [](State& s) { return !std::exchange(s.locked, true); });
    co_return Guard(st_);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(st_->mu);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return Guard(st_);
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace base
