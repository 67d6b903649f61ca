#pragma once

// A receiving loop's deadline for its source, kept beside the loop instead of
// raced against each message: the loop records when it starts waiting, and
// one task ends once a single wait has lasted the limit. A message then costs
// no timer of its own.

#include "base/clock.h"
#include "base/task.h"

namespace desktop::session::data {

// Where the loop is: waiting for the source's next message since `since`, or
// not waiting for the source at all.
struct SourceWait {
  bool waiting = false;
  base::Clock::time_point since{};
};

// Ends once the loop has waited `limit` for one message.
inline base::Task<void> source_deadline(const base::Clock& clock, const SourceWait& wait,
                                        base::Clock::duration limit) {
  for (;;) {
    const auto due = (wait.waiting ? wait.since : clock.now()) + limit;
    if (wait.waiting && clock.now() >= due) co_return;
    co_await base::sleep_until(due);
  }
}

}  // namespace desktop::session::data
