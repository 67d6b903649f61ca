#pragma once

#include <boost/asio/async_result.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async.h"
#include "base/detail/wait_list.h"
#include "base/result.h"

namespace base {

// A closable counting semaphore whose units are usually bytes (send credit,
// receive budgets). Acquires are served in order: a large request at the head
// is not overtaken by smaller ones behind it. Closing fails every waiter and
// every later acquire.
struct SemaphoreClosed {};

class Semaphore {
  struct State {
    std::mutex mu;
    std::size_t available = 0;
    bool closed = false;
    detail::WaitList<bool> waiters;  // tag: units asked for; completes with `closed`

    // Hands units to waiters at the head while they fit; called with `mu` held.
    std::vector<detail::WaitList<bool>::Handler> grant_locked() {
      std::vector<detail::WaitList<bool>::Handler> out;
      while (!waiters.empty() && waiters.front().tag <= available) {
        available -= waiters.front().tag;
        out.push_back(waiters.pop_front());
      }
      return out;
    }
    // A cancelled request at the head may have held back smaller ones.
    std::vector<detail::WaitList<bool>::Handler> after_cancel_locked() { return grant_locked(); }
  };

 public:
  // Units held by a task; they go back to the semaphore when the permit is
  // dropped, unless `forget` consumed them.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)), units_(std::exchange(o.units_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        units_ = std::exchange(o.units_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    std::size_t units() const { return units_; }
    void forget() {
      st_.reset();
      units_ = 0;
    }

   private:
    friend class Semaphore;
    Permit(std::weak_ptr<State> st, std::size_t units) : st_(std::move(st)), units_(units) {}
    void release() {
      if (auto st = st_.lock(); st && units_ > 0) Semaphore(st).add(units_);
      st_.reset();
      units_ = 0;
    }
    std::weak_ptr<State> st_;
    std::size_t units_ = 0;
  };

  explicit Semaphore(std::size_t initial = 0) : st_(std::make_shared<State>()) {
    st_->available = initial;
  }

  Task<Result<Permit, SemaphoreClosed>> acquire(std::size_t units) {
    bool closed = co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, bool)>(
        [st = st_, units](auto handler) {
          std::unique_lock lock(st->mu);
          if (st->closed || (st->waiters.empty() && st->available >= units)) {
            bool closed = st->closed;
            if (!closed) st->available -= units;
            lock.unlock();
            detail::complete_later(std::move(handler), error_code{}, closed);
            return;
          }
          detail::WaitList<bool>::park(st, &State::waiters, std::move(handler), units);
        },
        asio::use_awaitable);
    if (closed) co_return make_unexpected(SemaphoreClosed{});
    co_return Permit(st_, units);
  }

  enum class TryAcquireError { no_units, closed };

  Result<Permit, TryAcquireError> try_acquire(std::size_t units) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return make_unexpected(TryAcquireError::closed);
    if (!st_->waiters.empty() || st_->available < units) {
      return make_unexpected(TryAcquireError::no_units);
    }
    st_->available -= units;
    return Permit(st_, units);
  }

  void add(std::size_t units) {
    std::vector<detail::WaitList<bool>::Handler> granted;
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return;
      st_->available += units;
      granted = st_->grant_locked();
    }
    for (auto& h : granted) detail::complete_later(std::move(h), error_code{}, false);
  }

  void close() {
    std::vector<detail::WaitList<bool>::Handler> failed;
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
      failed = st_->waiters.take_all();
    }
    for (auto& h : failed) detail::complete_later(std::move(h), error_code{}, true);
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }
  std::size_t available() const {
    std::lock_guard lock(st_->mu);
    return st_->available;
  }

 private:
  explicit Semaphore(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace base
