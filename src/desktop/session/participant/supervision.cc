#include "desktop/session/participant/supervision.h"

#include "base/log.h"
#include "base/race.h"
#include "desktop/session/participant/migration_relay.h"
#include "desktop/session/participant/new_peer_connection.h"
#include "virtualdesktop/peer/link/signaling.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;

namespace {

constexpr std::string_view kLog = "desktop_session::participant";

// Turns the signaling's notifications into queued requests. This wait is
// never raced: a notification taken by a wait that then lost a race would be
// gone, and the participant left without a PeerConnection.
base::Task<void> forward_requests(const ParticipantContext& participant, base::Sender<base::Unit>& wanted) {
  for (;;) {
    co_await participant.signaling->new_peer_connection_notifier().notified();
    (void)wanted.send_now(base::Unit{});
  }
}

// Both waits leave the item queued, so the losing one loses nothing.
template <typename T>
base::Task<void> ready(base::Receiver<T>& queue) {
  co_await queue.ready();
}

base::Task<void> serve_new_peer_connection(const ParticipantContext& participant, base::Receiver<base::Unit>& wanted) {
  // Requests made meanwhile are met by this one run.
  while (wanted.try_recv()) {
  }
  if (auto error = co_await start_new_peer_connection(participant)) {
    base::log::warn(kLog, "no new PeerConnection", {{"error", error->text()}});
  }
}

base::Task<void> serve(const ParticipantContext& participant, base::Receiver<transport::ContinuityStep>& steps,
                       base::Receiver<base::Unit>& wanted) {
  bool steps_open = true;
  for (;;) {
    if (!steps_open) {
      co_await wanted.ready();
      co_await serve_new_peer_connection(participant, wanted);
      continue;
    }
    auto winner = co_await base::race(base::RaceStart::random, ready(steps), ready(wanted));
    if (winner.index() == 1) {
      co_await serve_new_peer_connection(participant, wanted);
      continue;
    }
    auto step = steps.try_recv();
    if (step) {
      co_await run_migration_step(participant, std::move(*step));
    } else if (step.error() == base::TryRecvError::closed) {
      steps_open = false;
    }
  }
}

}  // namespace

base::Task<void> supervise_peer_connections(const ParticipantContext& participant,
                                            base::Receiver<transport::ContinuityStep>& continuity_steps) {
  auto [wanted_tx, wanted_rx] = base::unbounded<base::Unit>();
  co_await base::race(base::RaceStart::in_order, forward_requests(participant, wanted_tx),
                      serve(participant, continuity_steps, wanted_rx));
}

}  // namespace desktop::session
