/*
 * Builds the runtime's workers and takes them down again. The constructor gives every context the
 * same clock and blocking pool and links them before any thread starts, so no handler runs on a
 * half-prepared context. Shutdown stops the tasks first, then the contexts, joins the threads, and
 * closes the blocking pool last.
 */
#include "base/runtime.h"

#include "base/log.h"
#include "base/thread_name.h"

namespace base {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  unsigned n = options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  auto clock = options.clock ? options.clock : std::make_shared<RealClock>();
  blocking_ = std::make_shared<BlockingPool>(options.max_blocking_threads, options.blocking_idle,
                                             options.thread_name);
  std::vector<asio::io_context*> members;
  for (unsigned i = 0; i < n; ++i) {
    auto ctx = std::make_unique<asio::io_context>(1);
    set_clock(*ctx, clock);
    set_blocking_pool(*ctx, blocking_);
    // Without the guard, run() would return as soon as its context had no work, ending the worker
    // thread.
    work_.push_back(asio::make_work_guard(*ctx));
    members.push_back(ctx.get());
    contexts_.push_back(std::move(ctx));
  }
  detail::link_contexts(members);
  threads_.reserve(n);
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get(), name = options.thread_name] {
      set_thread_name(name);
      c->run();
    });
  }
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(2)); }

Executor Runtime::executor() { return detail::placement_for(contexts_.front()->get_executor()); }

bool Runtime::shutdown(std::chrono::steady_clock::duration grace) {
  if (shut_down_) return true;
  shut_down_ = true;
  auto deadline = std::chrono::steady_clock::now() + grace;
  bool all_ended = true;
  // The first pass waits for nothing, so tasks on all contexts begin to unwind together. The
  // second shares one deadline: three contexts with a 2 s grace wait 2 s in total, not 6 s.
  for (auto& ctx : contexts_) {
    auto& reg = asio::use_service<detail::TaskRegistry>(*ctx);
    reg.stop_all_and_wait(std::chrono::steady_clock::duration::zero());
  }
  std::size_t left = 0;
  for (auto& ctx : contexts_) {
    auto& reg = asio::use_service<detail::TaskRegistry>(*ctx);
    auto remaining = std::max(deadline - std::chrono::steady_clock::now(),
                              std::chrono::steady_clock::duration::zero());
    if (!reg.stop_all_and_wait(remaining)) {
      all_ended = false;
      left += reg.size();
    }
  }
  if (!all_ended) log::warn("base::runtime", "tasks still running at shutdown", {{"tasks", left}});
  work_.clear();
  // Stopping makes run() return even with tasks left over, so the joins below do not wait for
  // those to finish.
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_->shutdown();
  return all_ended;
}

}  // namespace base
