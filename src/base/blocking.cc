#include "base/blocking.h"


#include "base/detail/context_value.h"
#include "base/thread_name.h"

namespace base {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle,
                           std::string thread_name)
    : max_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle), name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + running_;
}

void BlockingPool::submit(detail::UniqueFunction job) {
  bool wake = false, start = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // An idle thread leaves the count only once it runs again: each queued
    // job needs an idle thread of its own, or a woken one would be asked
    // twice and the second job wait behind the first.
    if (jobs_.size() <= idle_) {
      wake = true;
    } else if (live_ < max_) {
      ++live_;
      start = true;
    }
  }
  // Outside the lock, which the woken thread takes at once.
  if (wake) cv_.notify_one();
  if (start) std::thread([this] { worker(); }).detach();
}

void BlockingPool::worker() {
  {
    std::lock_guard lock(mu_);
    set_thread_name(name_);
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    if (jobs_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_limit_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long: the thread ends, a later job starts a new one
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // The job's captures go before it counts as done.
    job = {};
    lock.lock();
    --running_;
  }
  --live_;
  cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Running jobs finish; jobs that never started are dropped with their handlers.
  cv_.wait(lock, [&] { return live_ == 0; });
  jobs_.clear();
}


BlockingPool& blocking_pool_of(const Executor& ex) {
  // A context outside any runtime gets a pool of its own on first use; the
  // context keeps it alive and shuts it down with itself.
  return *detail::context_value<BlockingPool>(ex).get_or_make([] {
    return std::make_shared<BlockingPool>(512, std::chrono::seconds(10), "marquen-blocking");
  });
}

void set_blocking_pool(asio::execution_context& ctx, std::shared_ptr<BlockingPool> pool) {
  detail::context_value<BlockingPool>(ctx).set(std::move(pool));
}

}  // namespace base
