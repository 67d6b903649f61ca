/*
 * Ends a lease for all its copies and tells those who wait or subscribed. Two locks are used one
 * after the other, never nested: the state's lock orders the end against hand-outs, the table's
 * lock orders it against subscribing. The active flag is cleared before anybody is woken or any
 * callback is taken, and the other methods rely on that order.
 */
#include "desktop/session/data/lease/data_lease.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace desktop::session::data {

DataLease::DataLease() : st_(std::make_shared<State>()) {}

void DataLease::cancel() const {
  {
    // keep_if_active holds this lock while it makes its value, so the end waits for a hand-out
    // under way.
    std::lock_guard lock(st_->lock);
    st_->active.store(false, std::memory_order_release);
  }
  st_->waiters.notify_all();
  std::unordered_map<std::uint64_t, std::function<void()>> taken;
  {
    std::lock_guard lock(st_->subscriptions->mu);
    // Swapping the table empty under its lock gives each callback to one caller only; a repeated
    // cancel finds nothing to run.
    taken.swap(st_->subscriptions->callbacks);
  }
  for (auto& [id, f] : taken) {
    f();
    // Frees what the callback captured right after its run, not when the whole loop is done.
    f = nullptr;
  }
}

base::Task<void> DataLease::cancelled() const {
  auto st = st_;
  for (;;) {
    // Registering comes before the flag is read; the other way round, a cancel between the two
    // would go unnoticed and the wait might never end.
    auto wait = st->waiters.register_waiter();
    if (!st->active.load(std::memory_order_acquire)) co_return;
    co_await wait.wait();
  }
}

CancellationSubscription DataLease::subscribe_cancellation(std::function<void()> f) const {
  auto& table = st_->subscriptions;
  {
    std::lock_guard lock(table->mu);
    // The flag is read under the table's lock, which cancel takes only after clearing it. So a
    // callback is either stored in time for the swap or sees the ended lease here and runs below.
    if (st_->active.load(std::memory_order_acquire)) {
      const std::uint64_t id = table->next_id;
      if (id == std::numeric_limits<std::uint64_t>::max()) {
        // Ids never wrap: a reused id could drop somebody else's callback.
        std::fputs("cancellation subscription identity overflow\n", stderr);
        std::abort();
      }
      table->next_id = id + 1;
      table->callbacks.insert_or_assign(id, std::move(f));
      return CancellationSubscription(table, id);
    }
  }
  f();
  return {};
}

CancellationSubscription& CancellationSubscription::operator=(CancellationSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    table_ = std::move(o.table_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancellationSubscription::reset() {
  // The table is gone once the last copy of the lease is, and then there is nothing to remove.
  // Emptying table_ first makes a second reset do nothing.
  auto table = std::exchange(table_, {}).lock();
  if (!table) return;
  std::function<void()> removed;
  {
    std::lock_guard lock(table->mu);
    if (auto it = table->callbacks.find(id_); it != table->callbacks.end()) {
      removed = std::move(it->second);
      table->callbacks.erase(it);
    }
  }
  // `removed` is dropped here, outside the table's lock, unrun.
}

}  // namespace desktop::session::data
