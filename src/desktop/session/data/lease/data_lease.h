#pragma once

// How long one piece of offered data stays valid (a clipboard offer, a drag,
// a file offer). Copies of a lease share one state; cancelling ends it for
// every holder at once, for good: hand-outs stop, waiters wake, and each
// subscribed callback runs exactly once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/async.h"
#include "base/notify.h"

namespace desktop::session::data {

class CancellationSubscription;

class DataLease {
 public:
  // A new, active lease.
  DataLease();

  bool is_active() const { return st_->active.load(std::memory_order_acquire); }
  // Ends the lease; safe to repeat from any thread. Callbacks run on this
  // thread, outside every lock of the lease.
  void cancel() const;
  // Completes once the lease is no longer active (at once when it has ended).
  base::Task<void> cancelled() const;
  // Runs `f` once the lease ends; at once, before returning, when it has.
  // Dropping the returned handle first removes `f` unrun.
  [[nodiscard]] CancellationSubscription subscribe_cancellation(std::function<void()> f) const;

  // Produces a value only while the lease is active: `make` runs under the
  // lease's lock, so a cancellation cannot slip in between the check and the
  // hand-out; once the lease has ended `make` is dropped unrun.
  template <typename F>
  auto keep_if_active(F&& make) const -> std::optional<std::invoke_result_t<F>> {
    std::lock_guard lock(st_->lock);
    if (!st_->active.load(std::memory_order_relaxed)) return std::nullopt;
    return std::forward<F>(make)();
  }

  friend bool operator==(const DataLease& a, const DataLease& b) { return a.st_ == b.st_; }

 private:
  friend class CancellationSubscription;
  struct Table {
    std::mutex mu;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
  };
  struct State {
    std::atomic<bool> active{true};
    std::mutex lock;  // serialises the end against keep_if_active
    base::Notifier waiters;
    std::shared_ptr<Table> subscriptions = std::make_shared<Table>();
  };
  std::shared_ptr<State> st_;
};

// One subscribed callback; dropping the handle removes it without running it.
// The handle does not keep the lease alive.
class CancellationSubscription {
 public:
  CancellationSubscription() = default;
  CancellationSubscription(CancellationSubscription&& o) noexcept
      : table_(std::move(o.table_)), id_(std::exchange(o.id_, 0)) {}
  CancellationSubscription& operator=(CancellationSubscription&& o) noexcept;
  CancellationSubscription(const CancellationSubscription&) = delete;
  CancellationSubscription& operator=(const CancellationSubscription&) = delete;
  ~CancellationSubscription() { reset(); }

  // Whether a callback was stored (false for a lease that had already ended).
  bool stored() const { return !table_.expired(); }
  std::uint64_t id() const { return id_; }
  void reset();

 private:
  friend class DataLease;
  CancellationSubscription(std::weak_ptr<DataLease::Table> table, std::uint64_t id)
      : table_(std::move(table)), id_(id) {}
  std::weak_ptr<DataLease::Table> table_;
  std::uint64_t id_ = 0;
};

}  // namespace desktop::session::data
