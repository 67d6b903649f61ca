#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/blocking.h"
#include "base/clock.h"
#include "base/task.h"

namespace base {

// The process's asynchronous runtime: worker threads running tasks, a
// blocking pool, and the clock every wait goes through. Each worker runs an
// execution context of its own; tasks are spread over them, and a task's
// handlers all run on its context's one thread, so no task needs a strand.
class Runtime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: one per CPU
    std::string thread_name = "marquen-norla-desktop";
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_idle{10000};
    std::shared_ptr<Clock> clock;  // null: the real clock
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // An executor for new work: the contexts in turn.
  Executor executor();
  Clock& clock() { return clock_of(*contexts_.front()); }
  unsigned workers() const { return static_cast<unsigned>(contexts_.size()); }

  template <typename T>
  JoinHandle<T> spawn(Task<T> task) {
    return base::spawn(executor(), std::move(task));
  }

  // Runs `task` on the runtime and waits for it from a thread outside it.
  template <typename T>
  Result<ValueOrUnit<T>, TaskError> block_on(Task<T> task) {
    std::promise<Result<ValueOrUnit<T>, TaskError>> done;
    auto fut = done.get_future();
    auto handle = spawn(std::move(task));
    spawn_detached(executor(), [](JoinHandle<T> h, std::promise<Result<ValueOrUnit<T>, TaskError>>& p)
                                   -> Task<void> { p.set_value(co_await h.join()); }(
                                   std::move(handle), done));
    return fut.get();
  }

  // Stops every task, waits at most `grace` for them to end, then stops the
  // worker threads. True when every task ended in time. Idempotent.
  bool shutdown(std::chrono::steady_clock::duration grace);

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<BlockingPool> blocking_;
  bool shut_down_ = false;
};

}  // namespace base
