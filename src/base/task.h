#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/detail/wait_list.h"
#include "base/result.h"

namespace base {

// How a task ended other than by returning.
struct TaskError {
  enum class Kind { cancelled, panicked } kind;
  std::string message;  // the escaped exception's text for a panic
  std::string text() const;
};

namespace detail {

class TaskRegistry;

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  explicit TaskStateBase(Executor ex);
  virtual ~TaskStateBase() = default;

  // Asks the task to end at its next suspension point.
  void stop();
  bool finished() const {
    std::lock_guard lock(mu);
    return done;
  }

  asio::cancellation_slot slot() { return signal_.slot(); }
  const Executor& executor() const { return ex_; }
  // The registry of the task's context, looked up once.
  TaskRegistry& registry() const { return *registry_; }

  mutable std::mutex mu;
  bool done = false;
  WaitList<> joiners;

 protected:
  void finish_locked_and_wake(std::unique_lock<std::mutex>& lock);

 private:
  Executor ex_;  // a context run by one thread: the task's handlers never overlap
  TaskRegistry* registry_;
  asio::cancellation_signal signal_;
};

template <typename T>
class TaskState : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;

  void finish(std::exception_ptr e, std::optional<ValueOrUnit<T>> v);

  std::optional<Result<ValueOrUnit<T>, TaskError>> outcome;
};

// Every task of an execution context, so that shutting the context down can
// stop them all and wait for them to unwind.
class TaskRegistry : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Leaves out a task that has already ended.
  void add(const std::shared_ptr<TaskStateBase>& t);
  void remove(const TaskStateBase* t);
  // Stops every task and waits until all have ended or `limit` passes; true
  // when all ended. Must not be called from a thread of the context.
  bool stop_all_and_wait(std::chrono::steady_clock::duration limit);
  std::size_t size() const;

 private:
  void shutdown() override {}

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<const TaskStateBase*, std::weak_ptr<TaskStateBase>> tasks_;
};

TaskRegistry& registry_of(const Executor& ex);

// The executor a new task runs on: the next context of the caller's runtime
// (round robin), or the caller's own context when it stands alone.
Executor placement_for(const Executor& ex);
void link_contexts(const std::vector<asio::io_context*>& contexts);
TaskError error_from_exception(std::exception_ptr e);

template <typename T>
void TaskState<T>::finish(std::exception_ptr e, std::optional<ValueOrUnit<T>> v) {
  std::unique_lock lock(mu);
  if (e) {
    outcome.emplace(make_unexpected(error_from_exception(e)));
  } else {
    outcome.emplace(std::move(*v));
  }
  finish_locked_and_wake(lock);
}

// A task with a value, spawned with its value optional: Asio completes an
// escaped exception with a default value, which T need not have.
template <typename T>
Task<std::optional<T>> task_body(Task<T> t) {
  co_return co_await std::move(t);
}

}  // namespace detail

// The handle of a spawned task. Dropping it or calling `stop` ends the task at
// its next suspension point; `detach` lets it run on by itself. `join` waits
// for the end and yields the task's value, or how it ended otherwise.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      stop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinHandle() { stop(); }

  explicit operator bool() const { return st_ != nullptr; }

  void stop() {
    if (st_) st_->stop();
    st_.reset();
  }
  void detach() { st_.reset(); }
  // Asks the task to stop but keeps the handle, so the caller can still join.
  void request_stop() {
    if (st_) st_->stop();
  }
  bool is_finished() const { return !st_ || st_->finished(); }

  Task<Result<ValueOrUnit<T>, TaskError>> join() {
    auto st = st_;
    {
      // A task that has ended is not waited for.
      std::lock_guard lock(st->mu);
      if (st->done) co_return *st->outcome;
    }
    co_await detail::wait_or_park(std::static_pointer_cast<detail::TaskStateBase>(st),
                                  &detail::TaskStateBase::joiners,
                                  [](detail::TaskStateBase& t) { return t.done; });
    std::lock_guard lock(st->mu);
    co_return *st->outcome;
  }

 private:
  template <typename U>
  friend JoinHandle<U> spawn_beside(const Executor& target, Task<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on the very context of `target`, never spread to another: for
// a task that mostly hands its results to the one running there (a session
// beside its connection task), where each hand-over would otherwise wake
// another thread.
template <typename T>
JoinHandle<T> spawn_beside(const Executor& target, Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(target);
  if constexpr (std::is_void_v<T>) {
    // Spawned as it is: its completion carries no value to wrap.
    asio::co_spawn(target, std::move(task),
                   asio::bind_cancellation_slot(st->slot(), [st](std::exception_ptr e) {
                     st->finish(e, std::optional<Unit>(Unit{}));
                   }));
  } else {
    asio::co_spawn(target, detail::task_body<T>(std::move(task)),
                   asio::bind_cancellation_slot(
                       st->slot(), [st](std::exception_ptr e, std::optional<ValueOrUnit<T>> v) {
                         st->finish(e, std::move(v));
                       }));
  }
  // Registered only once its first run is queued: a stop (a shutdown's, from
  // another thread) must reach the context after that run. A stop queued
  // before it marks the task cancelled before it ever awaited, and Asio's
  // spawn entry point then throws out of the context's run loop.
  st->registry().add(st);
  return JoinHandle<T>(std::move(st));
}

// Starts `task` on one of the contexts of `ex`'s runtime. Each context is run
// by a single thread, so a task's own handlers never run concurrently.
template <typename T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  return spawn_beside(detail::placement_for(ex), std::move(task));
}

// Starts a task that nobody joins; it still ends when its context shuts down.
template <typename T>
void spawn_detached(const Executor& ex, Task<T> task) {
  spawn(ex, std::move(task)).detach();
}

}  // namespace base
