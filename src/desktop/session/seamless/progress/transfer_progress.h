#pragma once

// The timing pieces of a seamless session: the forwarder that publishes
// transfer progress at most every 100 ms, and the wait for an optional
// deadline that keeps a timed select arm idle when there is none.

#include <chrono>
#include <memory>
#include <optional>

#include "base/async.h"
#include "base/clock.h"
#include "base/watch.h"
#include "desktop/session/seamless/events/seamless_events.h"

namespace desktop::session {

inline constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Sends `Transfers` with the table's whole snapshot after each change, at
// most one every 100 ms; the first change after a quiet spell leaves at
// once. Ends when the progress watch closes.
base::Task<void> forward_transfer_progress(base::WatchReceiver<std::uint64_t> changes, SeamlessEventSink sink,
                                           std::shared_ptr<TransferTable> table);

// Completes once `deadline` has passed; never without one.
base::Task<void> sleep_until_deadline(std::optional<base::Clock::time_point> deadline);

}  // namespace desktop::session
