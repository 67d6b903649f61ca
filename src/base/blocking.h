#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include "base/detail/unique_function.h"
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/async.h"
#include "base/detail/wait_list.h"

namespace base {

// Threads for work that blocks (file I/O, image decoding, hashing), started on
// demand up to a bound and ended after idling.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle, std::string thread_name);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(detail::UniqueFunction job);
  std::size_t threads() const;
  // Jobs queued or running.
  std::size_t busy() const;
  // Lets running jobs finish, drops queued ones and waits for every thread.
  void shutdown();

 private:
  void worker();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<detail::UniqueFunction> jobs_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t max_ = 512;
  std::chrono::milliseconds idle_limit_{10000};
  std::string name_ = "marquen-blocking";
  bool stopping_ = false;
};

// The pool of an execution context: its runtime's, or one of its own.
BlockingPool& blocking_pool_of(const Executor& ex);
void set_blocking_pool(asio::execution_context& ctx, std::shared_ptr<BlockingPool> pool);

// Runs `f` on the blocking pool of the caller's context and resumes with its
// result. An exception of `f` propagates to the caller. A job that has
// started runs to its end even when the caller is cancelled.
template <typename F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Stored = ValueOrUnit<R>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Stored> result;
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(ex);
        blocking_pool_of(ex).submit(
            [&, h = std::move(handler), work = std::move(work)]() mutable {
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                  result.emplace();
                } else {
                  result.emplace(f());
                }
              } catch (...) {
                error = std::current_exception();
              }
              detail::complete_later(std::move(h));
            });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace base
