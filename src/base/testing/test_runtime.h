#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/manual_clock.h"

namespace base::testing {

// A single-threaded context driven by the test thread, with a manual clock.
// `advance` moves virtual time in steps, letting every task run between two
// timer wake-ups, so an hour of protocol timers takes milliseconds and always
// happens in the same order.
class TestRuntime {
 public:
  TestRuntime() : work_(asio::make_work_guard(io_)), clock_(std::make_shared<ManualClock>()) {
    set_clock(io_, clock_);
  }
  ~TestRuntime() { stop_all(); }

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  ManualClock& clock() { return *clock_; }

  template <typename T>
  JoinHandle<T> spawn(Task<T> t) {
    return base::spawn(executor(), std::move(t));
  }

  // Runs handlers until none is ready.
  std::size_t run_until_idle() {
    std::size_t n = 0;
    while (std::size_t k = io_.poll()) n += k;
    return n;
  }

  // Moves virtual time forward by `d`, firing timers in order.
  void advance(Clock::duration d) { advance_to(clock_->now() + d); }
  void advance_to(Clock::time_point target) {
    run_until_idle();
    while (auto next = clock_->next_deadline()) {
      if (*next > target) break;
      clock_->set_now(*next);
      clock_->fire_due();
      run_until_idle();
    }
    clock_->set_now(target);
    run_until_idle();
  }

  // Runs until `h` ends, virtual time jumping to each next timer while
  // nothing is ready; stops early once no timer is left.
  template <typename T>
  void finish(const JoinHandle<T>& h) {
    while (!h.is_finished()) {
      run_until_idle();
      auto next = clock_->next_deadline();
      if (!next) break;
      advance_to(*next);
    }
    run_until_idle();
  }

  enum class Time { frozen, advancing };

  // Runs `t` to its end. With Time::advancing, virtual time jumps to the next
  // timer whenever nothing is ready (only for tasks that wait on no real I/O);
  // otherwise it waits for real I/O, up to `real_limit`.
  template <typename T>
  Result<ValueOrUnit<T>, TaskError> run(Task<T> t, Time time = Time::advancing,
                                        std::chrono::milliseconds real_limit = std::chrono::seconds(30)) {
    auto h = spawn(std::move(t));
    auto start = std::chrono::steady_clock::now();
    while (!h.is_finished()) {
      if (run_until_idle() > 0) continue;
      if (h.is_finished()) break;
      if (time == Time::advancing) {
        if (auto next = clock_->next_deadline()) {
          clock_->set_now(*next);
          clock_->fire_due();
          continue;
        }
      }
      io_.run_one_for(std::chrono::milliseconds(10));
      if (std::chrono::steady_clock::now() - start > real_limit) {
        throw std::runtime_error("TestRuntime::run: the task did not finish in time");
      }
    }
    std::optional<Result<ValueOrUnit<T>, TaskError>> out;
    auto joiner = spawn([](JoinHandle<T> h, std::optional<Result<ValueOrUnit<T>, TaskError>>& o) -> Task<void> {
      o.emplace(co_await h.join());
    }(std::move(h), out));
    run_until_idle();
    return std::move(*out);
  }

  // Stops every task and lets them unwind.
  void stop_all() {
    auto& reg = detail::registry_of(io_.get_executor());
    for (int i = 0; i < 100 && reg.size() > 0; ++i) {
      reg.stop_all_and_wait(std::chrono::milliseconds(0));
      run_until_idle();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace base::testing
