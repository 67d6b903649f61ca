/*
 * Runs one clipboard read between set-up and tear-down and replies on both paths. The change
 * counter decides whether the read may start, is checked again after the snapshot, and is compared
 * once more at the end. An advance found there under the bridge's own window goes into the shared
 * state, where a later job's first check uses it.
 */
#include "app/shell/clipboard_read_job.h"

namespace app::shell {
namespace {

ClipboardReadResult read_if_unchanged(NativeClipboard& clipboard, ClipboardSharedState& state,
                                      std::uint64_t request_sequence, const ClipboardReadRequest& request) {
  const std::uint64_t current = clipboard.sequence();
  if (current == 0) return clipboard_read::Unavailable{};

  bool still_there;
  {
    std::lock_guard lock(state.mu);
    // With (7, 8) recorded, a request for 7 passes at counter 8 while the owner equals last_owner.
    if (state.own_change == std::pair{request_sequence, current}) {
      // Our own late rendering moved the counter: the content is the same
      // while its owner is.
      still_there = request_sequence == current || clipboard.owner() == state.last_owner.load();
    } else {
      still_there = request_sequence == current;
    }
  }
  if (!still_there) return clipboard_read::Changed{};

  // Stored only after the check above, which needs the owner of the previous read.
  state.last_owner.store(clipboard.owner());
  state.reading.store(true);
  // The lambda lets its early returns still reach the bookkeeping below, and destroys the snapshot
  // before the counter is read again.
  ClipboardReadResult result = [&]() -> ClipboardReadResult {
    auto snapshot = clipboard.snapshot();
    if (!snapshot) return clipboard_read::Failed{snapshot.error()};
    // Taken while it changed: the snapshot may hold the newer content.
    if (clipboard.sequence() != current) return clipboard_read::Changed{};
    auto data = (*snapshot)->read(request);
    if (!data) return clipboard_read::Failed{data.error()};
    return clipboard_read::Data{std::move(*data)};
  }();

  const std::uint64_t after = clipboard.sequence();
  if (after != current && clipboard.owner() == state.own_window) {
    std::lock_guard lock(state.mu);
    state.own_change = std::pair{current, after};
    if (state.pending == current) state.pending = after;
  }
  state.reading.store(false);
  return result;
}

}  // namespace

void run_clipboard_read_job(NativeClipboard& clipboard, ClipboardSharedState& state, std::uint64_t request_sequence,
                            const ClipboardReadRequest& request, base::ReplySender<ClipboardReadResult> reply) {
  // A failed set-up is not paired with uninitialise().
  if (!clipboard.initialise()) {
    (void)reply.send(clipboard_read::Unavailable{});
    return;
  }
  ClipboardReadResult result = read_if_unchanged(clipboard, state, request_sequence, request);
  clipboard.uninitialise();
  (void)reply.send(std::move(result));
}

}  // namespace app::shell
