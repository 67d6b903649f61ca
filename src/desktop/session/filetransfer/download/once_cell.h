#pragma once

// A value set once, possibly by an asynchronous initialiser. One initialiser
// runs at a time (waiters are served in the order they asked); success sets
// the value for everyone, a failure leaves the cell empty for the next
// caller. Waiters that give up leave the cell as it was.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.h"
#include "base/mutex.h"
#include "base/result.h"

namespace desktop::session::filetransfer::download {

template <typename T>
class OnceCell {
 public:
  // The value once set; readable without waiting.
  std::optional<T> get() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu_);
    return value_;
  }
  bool is_set() const { return set_.load(std::memory_order_acquire); }

  // Sets the value at once; false when it is set already or an initialiser
  // is running.
  bool try_set(T value) {
    auto permit = permit_.try_lock();
    if (!permit) return false;
    return store(std::move(value));
  }

  // The value, running `init` (a callable giving Task<Result<T, E>>) when the
  // cell is empty once this caller holds the permit.
  template <typename E, typename Init>
  base::Task<base::Result<T, E>> get_or_init(Init init) {
    if (auto v = get()) co_return std::move(*v);
    auto permit = co_await permit_.lock();
    if (auto v = get()) co_return std::move(*v);
    base::Result<T, E> made = co_await init();
    if (made) store(*made);
    co_return made;
  }

 private:
  bool store(T value) {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    set_.store(true, std::memory_order_release);
    return true;
  }

  mutable std::mutex mu_;
  std::optional<T> value_;
  std::atomic<bool> set_{false};
  base::AsyncMutex permit_;
};

}  // namespace desktop::session::filetransfer::download
