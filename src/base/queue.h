#pragma once

#include <boost/asio/async_result.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/async.h"
#include "base/detail/wait_list.h"
#include "base/result.h"

namespace base {

// Multi-producer, single-consumer queues, unbounded or bounded, closable from
// either end. The receiver learns the end (`recv` yields nothing) once every
// sender is gone or the queue was closed, and the queued values are taken.

enum class TryRecvError { empty, closed };

template <typename T>
struct TrySendError {
  enum class Kind { full, closed } kind;
  T value;  // handed back to the caller
};

template <typename T>
struct SendError {
  T value;  // the receiver is gone or closed; the value is handed back
};

namespace detail {

template <typename T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  bool rx_closed = false;  // receiver closed or dropped: sends fail
  bool tx_closed = false;  // every sender dropped: the receiver ends after the items
  std::atomic<std::size_t> senders{1};
  WaitList<std::optional<T>> recv_waiters;  // at most one: single consumer
  WaitList<> ready_waiters;                 // waits that do not take the value
  WaitList<> space_waiters;                 // bounded senders waiting for room

  bool ended() const { return items.empty() && (tx_closed || rx_closed); }

  // Wakes the waiters that a new item or the end concerns; called with `mu` held,
  // returns the handlers to complete after unlocking.
  struct Wakeups {
    std::optional<typename WaitList<std::optional<T>>::Handler> recv;
    std::optional<T> value;
    std::vector<typename WaitList<>::Handler> ready;
    std::vector<typename WaitList<>::Handler> space;

    void run() {
      if (recv) complete_later(std::move(*recv), error_code{}, std::move(value));
      for (auto& h : ready) complete_later(std::move(h), error_code{});
      for (auto& h : space) complete_later(std::move(h), error_code{});
    }
  };
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Queues without waiting when there is room; hands the value back when the
  // queue is full or closed.
  Result<void, TrySendError<T>> try_send(T value) {
    typename detail::QueueState<T>::Wakeups w;
    {
      std::lock_guard lock(st_->mu);
      if (st_->rx_closed) {
        return make_unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
      }
      if (st_->items.size() >= st_->capacity) {
        return make_unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
      }
      push_locked(std::move(value), w);
    }
    w.run();
    return {};
  }

  // Unbounded queues: never waits. Returns false (dropping the value) when the
  // receiver is gone.
  bool send_now(T value) { return try_send(std::move(value)).has_value(); }

  // Waits for room on a bounded queue; fails when the receiver is gone.
  Task<Result<void, SendError<T>>> send(T value) {
    for (;;) {
      auto r = try_send(std::move(value));
      if (r) co_return Result<void, SendError<T>>{};
      value = std::move(r.error().value);
      if (r.error().kind == TrySendError<T>::Kind::closed) {
        co_return make_unexpected(SendError<T>{std::move(value)});
      }
      co_await detail::wait_or_park(st_, &detail::QueueState<T>::space_waiters,
                                    [](detail::QueueState<T>& q) {
                                      return q.rx_closed || q.items.size() < q.capacity;
                                    });
    }
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->rx_closed;
  }

  bool same_queue(const Sender& o) const { return st_ == o.st_; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);

  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void push_locked(T value, typename detail::QueueState<T>::Wakeups& w) {
    if (!st_->recv_waiters.empty()) {
      w.recv = st_->recv_waiters.pop_front();
      w.value = std::move(value);
    } else {
      st_->items.push_back(std::move(value));
    }
    w.ready = st_->ready_waiters.take_all();
  }

  void release() {
    if (!st_) return;
    if (st_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      typename detail::QueueState<T>::Wakeups w;
      {
        std::lock_guard lock(st_->mu);
        st_->tx_closed = true;
        if (st_->items.empty() && !st_->recv_waiters.empty()) {
          w.recv = st_->recv_waiters.pop_front();
        }
        w.ready = st_->ready_waiters.take_all();
      }
      w.run();
    }
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close_and_drain();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close_and_drain(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next value, or nothing once the queue has ended.
  // An operation rather than a coroutine: awaiting it costs no frame of its own.
  auto recv() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(error_code, std::optional<T>)>(
        [st = st_](auto handler) {
          std::unique_lock lock(st->mu);
          if (!st->items.empty()) {
            std::optional<T> v(std::move(st->items.front()));
            st->items.pop_front();
            // Every waiting sender retries: one woken sender may have been cancelled.
            auto space = st->space_waiters.take_all();
            lock.unlock();
            for (auto& h : space) detail::complete_later(std::move(h), error_code{});
            detail::complete_later(std::move(handler), error_code{}, std::move(v));
            return;
          }
          if (st->ended()) {
            lock.unlock();
            detail::complete_later(std::move(handler), error_code{}, std::optional<T>());
            return;
          }
          detail::WaitList<std::optional<T>>::park(st, &detail::QueueState<T>::recv_waiters,
                                                   std::move(handler));
        },
        asio::use_awaitable);
  }

  // Waits until a value is queued or the queue ended, without taking it; used
  // to select over several queues without losing a value to a losing branch.
  auto ready() {
    return detail::wait_or_park(st_, &detail::QueueState<T>::ready_waiters,
                                [](detail::QueueState<T>& q) { return !q.items.empty() || q.ended(); });
  }

  Result<T, TryRecvError> try_recv() {
    std::vector<detail::WaitList<>::Handler> space;
    std::optional<T> v;
    {
      std::lock_guard lock(st_->mu);
      if (st_->items.empty()) {
        return make_unexpected(st_->ended() ? TryRecvError::closed : TryRecvError::empty);
      }
      v.emplace(std::move(st_->items.front()));
      st_->items.pop_front();
      space = st_->space_waiters.take_all();
    }
    for (auto& h : space) detail::complete_later(std::move(h), error_code{});
    return std::move(*v);
  }

  // Refuses further sends; the values already queued can still be received.
  void close() {
    std::vector<detail::WaitList<>::Handler> space;
    std::vector<detail::WaitList<>::Handler> ready;
    {
      std::lock_guard lock(st_->mu);
      st_->rx_closed = true;
      space = st_->space_waiters.take_all();
      ready = st_->ready_waiters.take_all();
    }
    for (auto& h : space) detail::complete_later(std::move(h), error_code{});
    for (auto& h : ready) detail::complete_later(std::move(h), error_code{});
  }

  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void close_and_drain() {
    if (!st_) return;
    close();
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      dropped.swap(st_->items);
    }
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>();
  st->capacity = capacity;
  return {Sender<T>(st), Receiver<T>(st)};
}

// A queue whose sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_queue<T>(std::numeric_limits<std::size_t>::max());
}

// A queue holding at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_queue<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace base
