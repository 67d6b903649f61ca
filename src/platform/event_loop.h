#pragma once

#include <cassert>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/result.h"

// The window event loop: it runs on the main thread and delivers, pass after
// pass, the application's own events that other threads send through
// proxies, then an about-to-wait call in which window hosts pace their
// frames. Windows, the tray and the pages hook into the same passes.
namespace platform {

enum class ControlFlow {
  wait,  // sleep until an event arrives
  poll,  // start the next pass at once
};

enum class StartCause {
  init,    // the first pass
  events,  // woken by an event
  poll,    // the control flow asked for another pass
};

namespace detail {

template <typename E>
struct LoopQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<E> events;
  bool ended = false;
};

}  // namespace detail

// A cheap, copyable, thread-safe handle that sends events to the loop and
// wakes it. Every component that reports to the user interface holds one.
template <typename E>
class EventLoopProxy {
 public:
  // Fails once the loop has ended, handing the event back to the sender.
  base::Result<void, E> send(E event) const {
    {
      std::lock_guard lock(q_->mu);
      if (q_->ended) return base::make_unexpected(std::move(event));
      q_->events.push_back(std::move(event));
    }
    q_->cv.notify_one();
    return {};
  }

 private:
  template <typename>
  friend class EventLoop;
  explicit EventLoopProxy(std::shared_ptr<detail::LoopQueue<E>> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::LoopQueue<E>> q_;
};

// What a handler may do with the running loop.
class ActiveEventLoop {
 public:
  void set_control_flow(ControlFlow f) { flow_ = f; }
  ControlFlow control_flow() const { return flow_; }
  // Ends the loop: no further event of this pass is delivered and `run`
  // returns once the current call has returned.
  void exit() { exiting_ = true; }
  bool exiting() const { return exiting_; }

 private:
  ControlFlow flow_ = ControlFlow::wait;
  bool exiting_ = false;
};

template <typename H, typename E>
concept EventHandler = requires(H& h, ActiveEventLoop& loop, StartCause cause, E event) {
  h.new_events(loop, cause);
  h.user_event(loop, std::move(event));
  h.about_to_wait(loop);
};

template <typename E>
class EventLoop {
 public:
  // The thread that makes the loop is the one that must run it.
  EventLoop() : q_(std::make_shared<detail::LoopQueue<E>>()), owner_(std::this_thread::get_id()) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() { close(); }

  EventLoopProxy<E> create_proxy() const { return EventLoopProxy<E>(q_); }

  // Runs passes until a handler calls `exit`. Runs once; afterwards every
  // send fails and the events still queued are dropped.
  template <EventHandler<E> H>
  void run(H& handler) {
    assert(std::this_thread::get_id() == owner_ && "the event loop runs on its own thread");
    ActiveEventLoop active;
    StartCause cause = StartCause::init;
    std::deque<E> batch;
    while (true) {
      handler.new_events(active, cause);
      if (!active.exiting()) {
        {
          std::lock_guard lock(q_->mu);
          batch.swap(q_->events);
        }
        // Events sent while this batch is handled belong to the next pass.
        while (!batch.empty() && !active.exiting()) {
          E event = std::move(batch.front());
          batch.pop_front();
          handler.user_event(active, std::move(event));
        }
        batch.clear();
      }
      if (!active.exiting()) handler.about_to_wait(active);
      if (active.exiting()) break;
      if (active.control_flow() == ControlFlow::poll) {
        cause = StartCause::poll;
        continue;
      }
      std::unique_lock lock(q_->mu);
      q_->cv.wait(lock, [&] { return !q_->events.empty(); });
      cause = StartCause::events;
    }
    close();
  }

 private:
  void close() {
    std::deque<E> dropped;
    {
      std::lock_guard lock(q_->mu);
      q_->ended = true;
      dropped.swap(q_->events);
    }
    // `dropped` releases what the events own outside the lock.
  }

  std::shared_ptr<detail::LoopQueue<E>> q_;
  std::thread::id owner_;
};

}  // namespace platform
