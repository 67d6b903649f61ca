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

// Waits without taking the step, so that losing the race loses nothing.
base::Task<void> step_ready(base::Receiver<transport::ContinuityStep>& steps) { co_await steps.ready(); }

base::Task<void> new_peer_connection_wanted(const ParticipantContext& participant) {
  co_await participant.signaling->new_peer_connection_notifier().notified();
}

base::Task<void> serve_new_peer_connection(const ParticipantContext& participant) {
  if (auto error = co_await start_new_peer_connection(participant)) {
    base::log::warn(kLog, "no new PeerConnection", {{"error", error->text()}});
  }
}

}  // namespace

base::Task<void> supervise_peer_connections(const ParticipantContext& participant,
                                            base::Receiver<transport::ContinuityStep>& continuity_steps) {
  bool steps_open = true;
  for (;;) {
    if (!steps_open) {
      co_await new_peer_connection_wanted(participant);
      co_await serve_new_peer_connection(participant);
      continue;
    }
    auto winner = co_await base::race(base::RaceStart::random, step_ready(continuity_steps),
                                      new_peer_connection_wanted(participant));
    if (winner.index() == 1) {
      co_await serve_new_peer_connection(participant);
      continue;
    }
    auto step = continuity_steps.try_recv();
    if (step) {
      co_await run_migration_step(participant, std::move(*step));
    } else if (step.error() == base::TryRecvError::closed) {
      steps_open = false;
    }
  }
}

}  // namespace desktop::session
