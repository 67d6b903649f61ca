/*
 * Takes one snapshot of a connection's table and buffer sizes and compares it with fixed limits in
 * turn, giving the name of the first one exceeded, so that a failing fuzz run tells which table
 * grew too far.
 */
#include "virtualdesktop/transport/testing/bounds.h"

namespace virtualdesktop::transport::testing {

namespace {

// A refused open may leave one run more than the limit (128) before the
// connection closes.
constexpr std::size_t kMaxPeerIdRuns = 128 + 1;

}  // namespace

std::optional<std::string_view> broken_connection_bound(const Connection& connection) {
  const auto s = connection.sizes_for_testing();
  if (s.channels > kMaxTableChannels) return "channel table";
  // Reaching a limit exactly still passes: 129 runs are accepted, 130 are reported.
  if (s.peer_id_runs > kMaxPeerIdRuns) return "peer id runs";
  if (s.window_pool > kReceiveWindowPool) return "window pool";
  if (!s.within_receive_limits) return "receive window";
  // Allows for one buffer using the minimum window and the entire shared pool together.
  if (s.most_buffered > kMinReceiveWindow + kReceiveWindowPool) return "frame buffer";
  const auto& k = s.continuity;
  if (k.senders > Continuity::kMaxChannels) return "continuity senders";
  if (k.cursors > Continuity::kMaxChannels) return "continuity cursors";
  if (k.to_acknowledge > Continuity::kMaxChannels) return "continuity acknowledgements";
  if (k.final_cursors > Continuity::kMaxChannels) return "continuity final cursors";
  if (k.retiring > Continuity::kMaxChannels) return "continuity retiring";
  if (k.retired_ranges > Continuity::kMaxChannels + 1) return "continuity retired ranges";
  if (k.retained_bytes > kControlRetentionBudget) return "continuity retention";
  return std::nullopt;
}

}  // namespace virtualdesktop::transport::testing
