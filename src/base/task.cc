/*
 * Ends tasks, keeps track of the live ones, places new ones on a context and turns an escaped
 * exception into a TaskError. A task sits in its context's registry from add until its finish
 * removes it; a shutdown stops the registered tasks and waits for that map to empty. Where both
 * locks are held at once, the registry's is taken before the task's.
 */
#include "base/task.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/detail/context_value.h"
#include "base/log.h"

namespace base {

std::string TaskError::text() const {
  if (kind == Kind::cancelled) return "the task was cancelled";
  return "the task panicked: " + message;
}

namespace detail {

TaskStateBase::TaskStateBase(Executor ex) : ex_(std::move(ex)), registry_(&registry_of(ex_)) {}

void TaskStateBase::stop() {
  {
    // A task that has ended has nothing left to cancel.
    std::lock_guard lock(mu);
    if (done) return;
  }
  auto self = shared_from_this();
  // Cancellation signals are not thread-safe, so the emit runs on the task's own context; self
  // keeps the signal alive until then, even if the handle is gone.
  asio::post(ex_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
}

void TaskStateBase::finish_locked_and_wake(std::unique_lock<std::mutex>& lock) {
  done = true;
  auto waiting = joiners.take_all();
  // Released before remove, which takes the registry's lock: add takes that one first and the
  // task's second.
  lock.unlock();
  for (auto& h : waiting) complete_later(std::move(h), error_code{});
  registry_->remove(this);
}

void TaskRegistry::add(const std::shared_ptr<TaskStateBase>& t) {
  std::lock_guard lock(mu_);
  {
    // A task that ended before it was added removed itself already.
    std::lock_guard task_lock(t->mu);
    // mu_ stays held from this check to the emplace, so a task that ends in between blocks in
    // remove and then erases its entry; otherwise the entry would stay and a shutdown would wait
    // out its limit.
    if (t->done) return;
  }
  tasks_.emplace(t.get(), t);
}

void TaskRegistry::remove(const TaskStateBase* t) {
  {
    std::lock_guard lock(mu_);
    tasks_.erase(t);
  }
  cv_.notify_all();
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

bool TaskRegistry::stop_all_and_wait(std::chrono::steady_clock::duration limit) {
  std::vector<std::shared_ptr<TaskStateBase>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, w] : tasks_) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
  }
  for (auto& t : live) t->stop();
  live.clear();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return tasks_.empty(); });
}

TaskRegistry& registry_of(const Executor& ex) {
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

namespace {

// The contexts of one runtime, so that spawning spreads tasks over them.
struct ContextGroup {
  std::vector<asio::io_context*> members;
  std::atomic<std::size_t> next{0};
};

}  // namespace

void link_contexts(const std::vector<asio::io_context*>& contexts) {
  auto group = std::make_shared<ContextGroup>();
  group->members = contexts;
  for (auto* c : contexts) context_value<ContextGroup>(*c).set(group);
}

Executor placement_for(const Executor& ex) {
  auto group = context_value<ContextGroup>(ex).get();
  if (!group || group->members.size() < 2) return ex;
  // With 3 members a count of 4 picks 4 % 3 = 1; relaxed order is enough, as the counter guards no
  // other data.
  std::size_t i = group->next.fetch_add(1, std::memory_order_relaxed) % group->members.size();
  return group->members[i]->get_executor();
}

TaskError error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // A cancelled Asio operation throws this code, so it counts as a stop and is not logged.
    // system_error derives from std::exception, so its clause has to come first.
    if (se.code() == asio::error::operation_aborted) {
      return TaskError{TaskError::Kind::cancelled, {}};
    }
    log::error("base::task", "a task ended with an escaped exception", {{"error", se.what()}});
    return TaskError{TaskError::Kind::panicked, se.what()};
  } catch (const std::exception& ex) {
    log::error("base::task", "a task ended with an escaped exception", {{"error", ex.what()}});
    return TaskError{TaskError::Kind::panicked, ex.what()};
  } catch (...) {
    log::error("base::task", "a task ended with an escaped exception", {{"error", "unknown"}});
    return TaskError{TaskError::Kind::panicked, "unknown exception"};
  }
}

}  // namespace detail
}  // namespace base
