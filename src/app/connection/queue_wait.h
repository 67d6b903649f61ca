#pragma once

// Waits of a connection task on its input queue. The queue is only waited
// on inside a race, never received from, so no item is lost to whichever
// side of the race wins.

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/clock.h"
#include "base/queue.h"
#include "base/race.h"
#include "base/task.h"

namespace app::connection {

// Done once an item waits on `queue` (or it closed).
template <typename T>
base::Task<void> queued(base::Receiver<T>& queue) {
  co_await queue.ready();
}

// Waits out `delay` while taking what arrives on `queue`: `take` sees each
// item and says whether it ends the wait, as the queue's end does. True
// when the delay ran out.
template <typename T, typename Take>
base::Task<bool> wait_out_delay(std::chrono::milliseconds delay, base::Receiver<T>& queue, Take take) {
  auto deadline = base::clock_of(co_await boost::asio::this_coro::executor).now() + delay;
  for (;;) {
    auto r = co_await base::race(base::sleep_until(deadline), queued(queue));
    if (r.index() == 0) co_return true;
    for (;;) {
      auto item = queue.try_recv();
      if (!item) {
        if (item.error() == base::TryRecvError::closed) co_return false;
        break;
      }
      if (take(*item)) co_return false;
    }
  }
}

}  // namespace app::connection
