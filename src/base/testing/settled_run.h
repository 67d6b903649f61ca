#pragma once

// Test-only: runs a task on a TestRuntime at full speed while it also uses
// the runtime's blocking pool. Virtual time jumps to the next timer only
// once nothing is ready and the pool has no job, queued or running (a job's
// completion is posted back before it stops counting), so a job always ends
// before any deadline can pass, and no time is spent waiting in real time
// beyond the jobs themselves. For tasks whose only real work is the pool's.

#include <chrono>
#include <optional>
#include <stdexcept>

#include "base/blocking.h"
#include "base/testing/test_runtime.h"

namespace base::testing {

// The task's result; throws when the task waits with no timer, no job and
// nothing ready, which no later turn could change.
template <typename T>
Result<ValueOrUnit<T>, TaskError> run_settled(TestRuntime& rt, Task<T> t) {
  auto h = rt.spawn(std::move(t));
  BlockingPool& pool = blocking_pool_of(rt.executor());
  while (!h.is_finished()) {
    if (rt.run_until_idle() > 0) continue;
    if (pool.busy() > 0) {
      rt.context().run_one_for(std::chrono::milliseconds(1));
      continue;
    }
    if (rt.run_until_idle() > 0 || h.is_finished()) continue;
    auto next = rt.clock().next_deadline();
    if (!next) throw std::runtime_error("run_settled: the task waits for nothing that can come");
    rt.clock().set_now(*next);
    rt.clock().fire_due();
  }
  auto joined = rt.run(h.join(), TestRuntime::Time::frozen);
  if (!joined) return base::make_unexpected(std::move(joined.error()));
  return std::move(*joined);
}

}  // namespace base::testing
