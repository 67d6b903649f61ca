#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/detail/wait_list.h"

namespace base::testing {

// A clock that moves only when told. Sleepers wake in deadline order (ties in
// the order they slept) when `fire_due` runs after time moved past them.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(system_time wall_start = system_time(std::chrono::hours(24 * 20000)));

  time_point now() const override;
  system_time system_now() const override;
  Task<void> sleep_until(time_point deadline) override;

  // Moves time forward to `t` (never backward) without waking anyone.
  void set_now(time_point t);
  // Wakes every sleeper whose deadline has come; returns how many woke.
  std::size_t fire_due();
  // The earliest deadline of a sleeper that still waits.
  std::optional<time_point> next_deadline();
  std::size_t sleepers();

  struct Sleeper {
    std::mutex mu;
    detail::WaitList<> waiters;  // one entry while the sleep is pending
  };

 private:
  void prune_locked();

  std::atomic<std::int64_t> now_ns_{0};
  system_time wall_start_;
  time_point start_;
  std::mutex mu_;
  std::multimap<std::pair<time_point, std::uint64_t>, std::shared_ptr<Sleeper>> sleepers_;
  std::uint64_t seq_ = 0;
};

}  // namespace base::testing
