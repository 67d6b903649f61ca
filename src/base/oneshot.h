/*
 * Carries at most one value from a sender to a receiver through shared state guarded by a mutex.
 * If the receiver is already waiting, send gives the value straight to its handler; otherwise the
 * value is stored for a later recv. Each end marks itself gone when it is destroyed or assigned
 * over, so the other can stop waiting or learn that its reply was not taken. Handlers are
 * completed after the mutex is released.
 */
#pragma once

#include <boost/asio/async_result.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.h"
#include "base/detail/wait_list.h"
#include "base/result.h"

namespace base {

// A single reply from one task to another. The receiver learns when the
// sender went away without replying.
struct ReplyDropped {};

namespace detail {
// Both ends share ownership, so the state outlives whichever goes first. sender_gone is set after
// a successful send too; a stored value is what tells a reply from a drop.
template <typename T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList<std::optional<T>> waiters;
};
}  // namespace detail

template <typename T>
class ReplyReceiver;

template <typename T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      // Releases the old channel first, so a receiver waiting on it is woken instead of being left
      // parked.
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  // Delivers the reply; false (dropping it) when the receiver is gone.
  bool send(T value) {
    // Taking the pointer makes send work once: a second call finds null and returns false, and
    // drop in the destructor then does nothing.
    auto st = std::move(st_);
    if (!st) return false;
    std::optional<typename detail::WaitList<std::optional<T>>::Handler> h;
    {
      std::lock_guard lock(st->mu);
      st->sender_gone = true;
      if (st->receiver_gone) return false;
      if (!st->waiters.empty()) {
        h = st->waiters.pop_front();
      } else {
        st->value.emplace(std::move(value));
        return true;
      }
    }
    detail::complete_later(std::move(*h), error_code{}, std::optional<T>(std::move(value)));
    return true;
  }

  // The answer can be out of date once the lock is released, so send checks receiver_gone again
  // for itself.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  template <typename U>
  friend class ReplyReceiver;
  explicit ReplySender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  // Wakes a parked receiver with an empty optional, which recv turns into ReplyDropped. If none is
  // parked, sender_gone makes a later recv finish at once.
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::optional<typename detail::WaitList<std::optional<T>>::Handler> h;
    {
      std::lock_guard lock(st->mu);
      st->sender_gone = true;
      if (!st->waiters.empty()) h = st->waiters.pop_front();
    }
    if (h) detail::complete_later(std::move(*h), error_code{}, std::optional<T>());
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ReplyReceiver() { drop(); }

  Task<Result<T, ReplyDropped>> recv() {
    auto v = co_await async_recv();
    if (!v) co_return make_unexpected(ReplyDropped{});
    co_return std::move(*v);
  }

  // Needs a receiver that came from reply_channel and has not been moved from, since the state is
  // dereferenced directly.
  auto async_recv() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(error_code, std::optional<T>)>(
        [st = st_](auto handler) {
          std::unique_lock lock(st->mu);
          if (st->value || st->sender_gone) {
            std::optional<T> v = std::move(st->value);
            // A moved-from optional still holds a value, so without the reset a second recv would
            // return the leftover instead of ReplyDropped.
            st->value.reset();
            lock.unlock();
            detail::complete_later(std::move(handler), error_code{}, std::move(v));
            return;
          }
          // The lock is still held here, so no send or drop can slip in between the check above
          // and the parking.
          detail::WaitList<std::optional<T>>::park(st, &detail::OneShotState<T>::waiters,
                                                   std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lock(st->mu);
    st->receiver_gone = true;
    // Destroys a reply that was stored but never received, without waiting for the sender to let
    // go of the state.
    st->value.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {ReplySender<T>(st), ReplyReceiver<T>(st)};
}

}  // namespace base
