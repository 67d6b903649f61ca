#pragma once

#include <cassert>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/result.h"
#include "platform/window/window.h"

// The window event loop: it runs on the main thread and delivers, pass after
// pass, the window system's events, the application's own events that other
// threads send through proxies, then an about-to-wait call in which window
// hosts pace their frames. The window system opens on first need, so the
// loop also runs where no display is.
namespace platform {

// Opens the window system; the loop calls it on the first `desktop()`.
using DesktopFactory = std::function<base::Result<std::unique_ptr<window::Desktop>, std::string>()>;

// The X11 window system (SDL2 + Xlib).
DesktopFactory x11_desktop_factory();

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
  // Set while the loop sleeps in the window system: senders wake it there.
  window::Desktop* waiting_desktop = nullptr;
  // One wake-up per batch is enough.
  bool wake_pending = false;
};

// The window system of one loop, opened on first need.
class DesktopSlot {
 public:
  explicit DesktopSlot(DesktopFactory factory) : factory_(std::move(factory)) {}
  base::Result<window::Desktop*, std::string> get() {
    if (!desktop_) {
      auto opened = factory_();
      if (!opened) return base::make_unexpected(opened.error());
      desktop_ = std::move(*opened);
    }
    return desktop_.get();
  }
  window::Desktop* opened() const { return desktop_.get(); }
  void close() { desktop_.reset(); }

 private:
  DesktopFactory factory_;
  std::unique_ptr<window::Desktop> desktop_;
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
      if (q_->wake_pending) return {};
      q_->wake_pending = true;
      // Under the lock: the loop clears the pointer under it before the
      // window system goes away.
      if (q_->waiting_desktop) {
        q_->waiting_desktop->wake();
        return {};
      }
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
  explicit ActiveEventLoop(detail::DesktopSlot& desktop) : desktop_(desktop) {}
  // The window system, opened on the first call; fails where there is none
  // (no display).
  base::Result<window::Desktop*, std::string> desktop() { return desktop_.get(); }

  void set_control_flow(ControlFlow f) { flow_ = f; }
  ControlFlow control_flow() const { return flow_; }
  // Ends the loop: no further event of this pass is delivered and `run`
  // returns once the current call has returned.
  void exit() { exiting_ = true; }
  bool exiting() const { return exiting_; }

 private:
  detail::DesktopSlot& desktop_;
  ControlFlow flow_ = ControlFlow::wait;
  bool exiting_ = false;
};

template <typename H, typename E>
concept EventHandler = requires(H& h, ActiveEventLoop& loop, StartCause cause, E event,
                                window::WindowId window, window::WindowEvent window_event) {
  h.new_events(loop, cause);
  h.window_event(loop, window, std::move(window_event));
  h.user_event(loop, std::move(event));
  h.about_to_wait(loop);
};

template <typename E>
class EventLoop {
 public:
  // The thread that makes the loop is the one that must run it.
  EventLoop() : EventLoop(x11_desktop_factory()) {}
  explicit EventLoop(DesktopFactory desktop)
      : q_(std::make_shared<detail::LoopQueue<E>>()),
        desktop_(std::move(desktop)),
        owner_(std::this_thread::get_id()) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() { close(); }

  EventLoopProxy<E> create_proxy() const { return EventLoopProxy<E>(q_); }

  // Runs passes until a handler calls `exit`. Runs once; afterwards every
  // send fails and the events still queued are dropped.
  template <EventHandler<E> H>
  void run(H& handler) {
    assert(std::this_thread::get_id() == owner_ && "the event loop runs on its own thread");
    ActiveEventLoop active(desktop_);
    StartCause cause = StartCause::init;
    std::deque<E> batch;
    struct Sink final : window::WindowEventSink {
      H& handler;
      ActiveEventLoop& active;
      Sink(H& h, ActiveEventLoop& a) : handler(h), active(a) {}
      void window_event(window::WindowId window, window::WindowEvent event) override {
        if (!active.exiting()) handler.window_event(active, window, std::move(event));
      }
    } sink(handler, active);
    while (true) {
      handler.new_events(active, cause);
      if (!active.exiting()) {
        if (window::Desktop* d = desktop_.opened()) d->dispatch(sink);
      }
      if (!active.exiting()) {
        {
          std::lock_guard lock(q_->mu);
          batch.swap(q_->events);
          q_->wake_pending = false;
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
      cause = StartCause::events;
      std::unique_lock lock(q_->mu);
      if (!q_->events.empty()) continue;
      window::Desktop* d = desktop_.opened();
      if (d && d->has_event_source()) {
        q_->waiting_desktop = d;
        lock.unlock();
        d->wait();
        lock.lock();
        q_->waiting_desktop = nullptr;
      } else {
        q_->cv.wait(lock, [&] { return !q_->events.empty(); });
      }
    }
    close();
  }

 private:
  void close() {
    std::deque<E> dropped;
    {
      std::lock_guard lock(q_->mu);
      q_->ended = true;
      q_->waiting_desktop = nullptr;
      dropped.swap(q_->events);
    }
    // `dropped` releases what the events own outside the lock.
  }

  std::shared_ptr<detail::LoopQueue<E>> q_;
  detail::DesktopSlot desktop_;
  std::thread::id owner_;
};

}  // namespace platform
