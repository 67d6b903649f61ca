#pragma once

// The one thread that does every selection and drag-and-drop exchange with
// the X server, on a connection of its own ("marquen-x11-data"). It never
// waits for another client: whatever a peer or a session must answer arrives
// later as an event, a posted job or a timer. Components attach themselves
// as event handlers; everything they do with the connection happens on this
// thread.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/detail/unique_function.h"
#include "base/result.h"
#include "platform/x11data/atoms.h"

namespace platform::x11data {

// Sees every event of the data connection, on the data thread, in the order
// the handlers were added. Each handler picks out what concerns it: one event
// may concern several (a drag of ours onto a drop target of ours has the
// source side waiting for the deletions of the target side's property).
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_event(const xcb_generic_event_t& event) = 0;
};

class DataThread {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  // Connects to `display` (empty: $DISPLAY), makes the hidden window and
  // starts the thread. Fails with "the X data connection cannot be opened: …".
  static base::Result<std::unique_ptr<DataThread>, std::string> start(const std::string& display = {});
  // Stops the thread (handlers still attached are not called again) and
  // closes the connection.
  ~DataThread();
  DataThread(const DataThread&) = delete;
  DataThread& operator=(const DataThread&) = delete;

  // Any thread. Runs `job` (which may own move-only state) on the data
  // thread; a job posted after the thread stopped is dropped unrun.
  using Job = base::detail::UniqueFunction;
  void post(Job job);
  bool on_data_thread() const { return std::this_thread::get_id() == thread_id_.load(); }
  // Runs `job` on the data thread and waits for it (at once when called
  // there); for set-up and teardown. A job the stopped thread drops ends the
  // wait too: its promise breaks.
  template <typename F>
  void run_and_wait(F job) {
    if (on_data_thread()) {
      job();
      return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([job = std::move(job), done = std::move(done)]() mutable {
      job();
      done.set_value();
    });
    finished.wait();
  }
  // False once the server connection failed.
  bool alive() const { return alive_.load(std::memory_order_acquire); }

  // Data thread only, from here on.
  xcb_connection_t* connection() const { return c_; }
  // A hidden window of this connection: requestor of our reads, owner of our
  // selections; PropertyChange events are selected on it.
  xcb_window_t window() const { return window_; }
  xcb_window_t root() const { return root_; }
  // The first event code of the XFixes extension.
  std::uint8_t xfixes_event_base() const { return xfixes_event_base_; }
  // Largest property payload one ChangeProperty request can carry.
  std::size_t max_property_bytes() const { return max_property_bytes_; }
  Atoms& atoms() { return *atoms_; }

  void add_handler(EventHandler* handler);
  void remove_handler(EventHandler* handler);
  // Runs `job` on the data thread at or after `at`, unless cancelled first.
  TimerId run_at(Clock::time_point at, std::function<void()> job);
  TimerId run_after(Clock::duration d, std::function<void()> job) { return run_at(Clock::now() + d, std::move(job)); }
  void cancel_timer(TimerId id);
  // Sends queued requests now (the loop also flushes before it sleeps).
  void flush() { xcb_flush(c_); }

 private:
  DataThread(xcb_connection_t* c, int screen, int wake_fd);
  void run();
  void run_jobs();
  void run_due_timers();
  int poll_timeout_ms() const;
  void dispatch(const xcb_generic_event_t& event);

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  std::uint8_t xfixes_event_base_ = 0;
  std::size_t max_property_bytes_ = 0;
  std::unique_ptr<Atoms> atoms_;
  int wake_fd_;

  std::mutex mu_;
  std::vector<Job> jobs_;
  bool stopping_ = false;

  std::vector<EventHandler*> handlers_;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Clock::time_point> timer_index_;
  TimerId next_timer_ = 1;

  std::atomic<bool> alive_{true};
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;  // last: it runs over the members above
};

}  // namespace platform::x11data
