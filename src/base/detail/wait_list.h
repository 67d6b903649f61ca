#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>

#include <cstdint>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/detail/unique_function.h"

namespace base::detail {

// The wakes a context's wake pass runs on this thread, if one is running.
struct WakeQueue {
  asio::io_context* context;
  std::vector<UniqueFunction> wakes;
  std::size_t next = 0;
};
inline thread_local WakeQueue* running_wakes = nullptr;

// Wakes of tasks on the context whose wake pass runs are run by that pass,
// one after another once the current one returns, instead of each being
// posted: a context that holds a socket or a timer polls its reactor (one
// epoll_wait) on every pass through its handler queue, so a chain of
// hand-offs between its tasks would pay that call on every hop. A pass runs
// at most kWakesPerPass and posts the rest, so that sockets and timers keep
// their turn.
inline constexpr std::size_t kWakesPerPass = 64;

class WakePass {
 public:
  explicit WakePass(asio::io_context& context, std::vector<UniqueFunction> wakes = {})
      : queue_{&context, std::move(wakes)}, outer_(std::exchange(running_wakes, &queue_)) {}
  WakePass(const WakePass&) = delete;
  WakePass& operator=(const WakePass&) = delete;
  // Also when a wake throws: what is left goes in a pass of its own.
  ~WakePass() {
    running_wakes = outer_;
    if (queue_.next == queue_.wakes.size()) return;
    queue_.wakes.erase(queue_.wakes.begin(), queue_.wakes.begin() + static_cast<std::ptrdiff_t>(queue_.next));
    asio::post(*queue_.context, [context = queue_.context, wakes = std::move(queue_.wakes)]() mutable {
      WakePass pass(*context, std::move(wakes));
      pass.run(0);
    });
  }
  // Runs the queued wakes, `ran` of the pass's share being spent already.
  void run(std::size_t ran) {
    while (queue_.next < queue_.wakes.size() && ran++ < kWakesPerPass) {
      auto wake = std::move(queue_.wakes[queue_.next++]);
      wake();
    }
  }

 private:
  WakeQueue queue_;
  WakeQueue* outer_;
};

// Completes a parked wait: on the pass of its context when one runs on this
// thread, else in a pass of its own. A wait that is ready at once is posted
// instead (complete_later), behind what is already queued: letting such a
// task run on ahead of socket completions had a relay read its socket before
// more bytes were there, in smaller pieces.
template <typename Fn>
void wake_on(const Executor& ex, Fn&& fn) {
  const auto* io = ex.template target<asio::io_context::executor_type>();
  if (!io) {
    asio::post(asio::bind_executor(ex, asio::bind_allocator(asio::recycling_allocator<void>(), std::forward<Fn>(fn))));
    return;
  }
  asio::io_context& context = io->context();
  if (running_wakes && running_wakes->context == &context) {
    running_wakes->wakes.emplace_back(std::forward<Fn>(fn));
    return;
  }
  // The recycling allocator reuses the posted operation's memory per thread;
  // a plain context executor is posted to without the type-erased detour,
  // and binding the executor spares the post a second dispatch step.
  asio::post(asio::bind_executor(*io, asio::bind_allocator(asio::recycling_allocator<void>(),
                                                           [&context, f = std::forward<Fn>(fn)]() mutable {
                                                             WakePass pass(context);
                                                             f();
                                                             pass.run(1);
                                                           })));
}

// Completes a handler on its own executor, never inline: a primitive's state
// lock is never held while user code runs, and no caller is re-entered.
template <typename Handler, typename... Args>
void complete_later(Handler&& handler, Args&&... args) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(asio::bind_executor(
      ex, asio::bind_allocator(asio::recycling_allocator<void>(),
                               [h = std::forward<Handler>(handler), ... a = std::forward<Args>(args)]() mutable {
                                 std::move(h)(std::move(a)...);
                               })));
}

// A parked completion handler of a waiting coroutine, with the executor it
// completes on. Every wait of the primitives is awaited by a coroutine, so the
// handler is kept as its concrete type: no type erasure, no second
// cancellation state in front of ours.
template <typename... Args>
class Parked {
 public:
  using Handler =
      typename asio::async_result<asio::use_awaitable_t<>, void(error_code, Args...)>::handler_type;

  explicit Parked(Handler&& h) : ex_(asio::get_associated_executor(h)), h_(std::move(h)) {}
  Parked(Parked&&) noexcept = default;
  // The coroutine's handler can only be move-constructed; assignment rebuilds.
  Parked& operator=(Parked&& o) noexcept {
    if (this != &o) {
      this->~Parked();
      new (this) Parked(std::move(o));
    }
    return *this;
  }

  asio::cancellation_slot slot() { return asio::get_associated_cancellation_slot(h_); }

  void complete(error_code ec, Args... args) && {
    wake_on(ex_, [h = std::move(h_), ec, ... a = std::move(args)]() mutable { std::move(h)(ec, std::move(a)...); });
  }

 private:
  Executor ex_;
  Handler h_;
};

template <typename... P, typename... Args>
void complete_later(Parked<P...>&& handler, Args&&... args) {
  std::move(handler).complete(std::forward<Args>(args)...);
}

// Parked completion handlers of one operation kind, each with a caller-defined
// tag (the byte count of a semaphore acquire, for example). Every access
// happens under the owner's mutex `mu`.
template <typename... Args>
class WaitList {
 public:
  using Handler = Parked<Args...>;

  struct Entry {
    std::uint64_t id;
    std::size_t tag;
    Handler handler;
  };

  bool empty() const { return head_ == entries_.size(); }
  std::size_t size() const { return entries_.size() - head_; }
  const Entry& front() const { return entries_[head_]; }

  Handler pop_front() {
    Handler h = std::move(entries_[head_].handler);
    if (++head_ == entries_.size()) clear();
    return h;
  }

  std::vector<Handler> take_all() {
    std::vector<Handler> out;
    out.reserve(size());
    for (std::size_t i = head_; i < entries_.size(); ++i) out.push_back(std::move(entries_[i].handler));
    clear();
    return out;
  }

  std::optional<Handler> take(std::uint64_t id) {
    for (auto it = entries_.begin() + static_cast<std::ptrdiff_t>(head_); it != entries_.end(); ++it) {
      if (it->id == id) {
        std::optional<Handler> h(std::move(it->handler));
        entries_.erase(it);
        if (head_ == entries_.size()) clear();
        return h;
      }
    }
    return std::nullopt;
  }

  // Parks `handler`. A cancellation of its operation removes it and completes
  // it with operation_aborted and default-constructed arguments. The canceller
  // holds the owner weakly: an owner that goes away destroys its parked
  // handlers (and with them the suspended coroutines) instead of leaking them.
  template <typename Owner, typename H>
  static void park(const std::shared_ptr<Owner>& owner, WaitList Owner::*list, H&& handler,
                   std::size_t tag = 0) {
    WaitList& self = (*owner).*list;
    std::uint64_t id = ++self.next_id_;
    Handler h(std::forward<H>(handler));
    auto slot = h.slot();
    if (slot.is_connected()) {
      slot.template emplace<Canceller<Owner>>(std::weak_ptr<Owner>(owner), list, id);
    }
    self.push_back(Entry{id, tag, std::move(h)});
  }

 private:
  template <typename Owner>
  struct Canceller {
    std::weak_ptr<Owner> owner;
    WaitList Owner::*list;
    std::uint64_t id;

    Canceller(std::weak_ptr<Owner> o, WaitList Owner::*l, std::uint64_t i)
        : owner(std::move(o)), list(l), id(i) {}

    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      auto o = owner.lock();
      if (!o) return;
      std::optional<Handler> h;
      std::vector<Handler> unblocked;
      {
        std::lock_guard lock(o->mu);
        h = ((*o).*list).take(id);
        if constexpr (requires { o->after_cancel_locked(); }) {
          if (h) unblocked = o->after_cancel_locked();
        }
      }
      if (h) complete_later(std::move(*h), error_code(asio::error::operation_aborted), Args{}...);
      for (auto& u : unblocked) complete_later(std::move(u), error_code{}, Args{}...);
    }
  };

  void clear() {
    entries_.clear();
    head_ = 0;
  }
  void push_back(Entry&& e) {
    // Taken entries before head_ are dropped once they are half the storage,
    // so that a list that never empties stays bounded by its peak.
    if (head_ > 0 && 2 * head_ >= entries_.size()) {
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    entries_.push_back(std::move(e));
  }

  // Parked entries are [head_, end), oldest first; those before head_ were
  // taken. A vector, unlike a deque, allocates nothing until the first park,
  // and every task, queue and one-shot has a list that may never be used.
  std::vector<Entry> entries_;
  std::size_t head_ = 0;
  std::uint64_t next_id_ = 0;
};

// The common wait of the primitives: completes at once when `ready(state)`
// holds under the state's lock (it may also take what it waited for), else
// parks until a waker completes it.
template <typename Owner, typename Ready>
auto wait_or_park(std::shared_ptr<Owner> st, WaitList<> Owner::*list, Ready ready) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [st = std::move(st), list, ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(st->mu);
        if (ready(*st)) {
          lock.unlock();
          complete_later(std::move(handler), error_code{});
          return;
        }
        WaitList<>::park(st, list, std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace base::detail
