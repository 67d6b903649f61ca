/*
 * Keeps callbacks under a lock until the lease is cancelled; one registered later runs at once.
 */
#include "desktop/session/seamless/neighbours/neighbours.h"

#include <utility>

namespace desktop::session {

void DataLease::on_cancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (active_) {
      subscribers_.push_back(std::move(f));
      return;
    }
  }
  f();
}

void DataLease::cancel() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    active_ = false;
    run.swap(subscribers_);
  }
  // Runs after unlocking, so a callback may call this lease again without deadlocking on mu_.
  for (auto& f : run) f();
}

}  // namespace desktop::session
