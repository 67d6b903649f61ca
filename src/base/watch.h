#pragma once

#include <boost/asio/async_result.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async.h"
#include "base/detail/wait_list.h"

namespace base {

// The latest value of something, observed by any number of receivers, each
// of which can wait for the next change.

namespace detail {
template <typename T>
struct WatchState {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitList<> waiters;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the latest value; it counts as seen.
  T get() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // A copy of the latest value without marking it seen.
  T peek() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  // Waits until a value newer than the last one seen is sent. False when the
  // sender went away and nothing newer will come.
  Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (st_->sender_gone) co_return false;
      }
      co_await detail::wait_or_park(st_, &detail::WatchState<T>::waiters,
                                    [seen = seen_](detail::WatchState<T>& s) {
                                      return s.version != seen || s.sender_gone;
                                    });
    }
  }

 private:
  template <typename U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place and wakes every waiting receiver.
  template <typename F>
  void modify(F&& f) {
    std::vector<detail::WaitList<>::Handler> hs;
    {
      std::lock_guard lock(st_->mu);
      f(st_->value);
      ++st_->version;
      hs = st_->waiters.take_all();
    }
    for (auto& h : hs) detail::complete_later(std::move(h), error_code{});
  }

  T get() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mu);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  void drop() {
    if (!st_) return;
    std::vector<detail::WaitList<>::Handler> hs;
    {
      std::lock_guard lock(st_->mu);
      st_->sender_gone = true;
      hs = st_->waiters.take_all();
    }
    for (auto& h : hs) detail::complete_later(std::move(h), error_code{});
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

}  // namespace base
