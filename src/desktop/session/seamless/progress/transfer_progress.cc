#include "desktop/session/seamless/progress/transfer_progress.h"

#include <utility>

#include "base/queue.h"

namespace desktop::session {

base::Task<void> forward_transfer_progress(base::WatchReceiver<std::uint64_t> changes, SeamlessEventSink sink,
                                           std::shared_ptr<TransferTable> table) {
  auto ex = co_await base::asio::this_coro::executor;
  auto& clock = base::clock_of(ex);
  auto next = clock.now();
  for (;;) {
    if (!co_await changes.changed()) co_return;
    if (clock.now() < next) co_await base::sleep_until(next);
    (void)changes.get();  // later changes start another pass
    (*sink)(seamless_event::Transfers{table->progress_snapshot()});
    next = clock.now() + kProgressInterval;
  }
}

base::Task<void> sleep_until_deadline(std::optional<base::Clock::time_point> deadline) {
  if (deadline) {
    co_await base::sleep_until(*deadline);
    co_return;
  }
  // Nothing ever arrives while the sender lives in this frame; a stop ends the wait.
  auto [tx, rx] = base::unbounded<base::Unit>();
  (void)co_await rx.recv();
}

}  // namespace desktop::session
