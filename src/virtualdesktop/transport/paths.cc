// Paths: installing the peer connection that carries the connection, losing
// it, and the migration steps that move the connection to the next one.

#include "base/log.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::transport {

namespace {
constexpr std::string_view kLog = "virtualdesktop_transport::connection";
}  // namespace

// The epoch is checked before the exchange below, so a path with the wrong epoch never replaces
// the current one. The peer's limits are stored on each install and also mark that a first path
// has existed.
base::Result<void, TransportError> Connection::install_path(std::shared_ptr<Path> path, PeerLimits limits,
                                                            const base::Bytes& peer_instance_id) {
  std::vector<ContinuityStep> steps;
  // Outlives the locked block, so if this holds the last reference to the replaced path, that path
  // is destroyed after mu_ is released.
  std::shared_ptr<Path> previous;
  bool later = false;
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(mu_);
    Continuity& c = state_.continuity;
    if (state_.closed) return base::make_unexpected(TransportError::connection_closed());
    if (peer_instance_id.size() != 16 || c.closed()) {
      return base::make_unexpected(TransportError::protocol_violation("owner lost"));
    }
    // Another instance means the peer restarted: what it held is gone.
    if (!c.bind_peer_instance(peer_instance_id)) {
      return base::make_unexpected(TransportError::protocol_violation("owner lost"));
    }
    // False only for the very first path, at epoch 1. Any other must bring the epoch the
    // continuity expects: steady at 3, only 4 is accepted; while a migration is pending, only the
    // pending epoch.
    later = !(!state_.peer && path->epoch() == 1);
    if (later) {
      const std::uint64_t expected = c.steady() ? c.epoch() + 1 : c.pending_epoch();
      if (path->epoch() != expected) return base::make_unexpected(TransportError::protocol_violation("path epoch"));
    }
    previous = std::exchange(state_.path, std::move(path));
    state_.peer = limits;
    // Installs and losses both raise this counter, so the timer started for one change carries a
    // different number from the timer of the next.
    counter = ++state_.path_counter;
    if (later) {
      // Nothing new goes out until the migration to this path completes.
      c.set_path_lost();
      // Only the participant starts the migration here; the other role just holds back its
      // traffic.
      if (settings_.role == kParticipantRole) {
        auto started = c.start_migration();
        if (!started) return base::make_unexpected(TransportError::protocol_violation("migration"));
        route_outputs_locked(std::move(*started), steps);
      }
    }
  }
  // Runs after mu_ is released, because a failed send in emit_steps ends in close().
  emit_steps(std::move(steps));
  if (later) start_path_timer("migration", counter);
  state_changed_.notify_all();
  return {};
}

void Connection::path_lost(std::uint64_t epoch) {
  std::shared_ptr<Path> previous;
  std::optional<std::uint64_t> counter;
  {
    std::lock_guard lock(mu_);
    if (!state_.path || state_.path->epoch() != epoch) return;  // a late report from an older path
    // Leaves state_.path empty, so a second report for the same epoch returns above. state_.peer
    // stays set, so the next path counts as a later one.
    previous = std::move(state_.path);
    ++state_.path_counter;
    // Once the continuity is closed the path is still dropped, but no timer starts and no waiter
    // is woken.
    if (!state_.continuity.closed()) {
      state_.continuity.set_path_lost();
      counter = state_.path_counter;
    }
  }
  if (counter) {
    base::log::info(kLog, "path lost", {{"epoch", epoch}});
    start_path_timer("no path", *counter);
    state_changed_.notify_all();
  }
}

// Applies the epoch rule of install_path ahead of time. The lock is released on return, so the
// answer can be outdated by then and install_path checks again.
bool Connection::check_path_state(std::uint64_t epoch) const {
  std::lock_guard lock(mu_);
  if (state_.closed) return false;
  if (epoch == 1 && !state_.peer) return true;
  const Continuity& c = state_.continuity;
  return epoch == (c.steady() ? c.epoch() + 1 : c.pending_epoch());
}

std::uint64_t Connection::expected_path_epoch() const {
  std::lock_guard lock(mu_);
  if (!state_.peer) return 1;
  const Continuity& c = state_.continuity;
  return c.steady() ? c.epoch() + 1 : c.pending_epoch();
}

void Connection::apply_migration_step(const ContinuityStep& step) {
  std::vector<ContinuityStep> steps;
  std::optional<Refusal> refused;
  {
    std::lock_guard lock(mu_);
    auto applied = state_.continuity.apply_step(step);
    if (applied) {
      route_outputs_locked(std::move(*applied), steps);
    } else {
      // Kept for after the lock, where it is logged and the connection closed.
      refused = applied.error();
    }
  }
  if (refused) {
    base::log::warn(kLog, "migration refused", {{"error", *refused}});
    close(TransportError::protocol_violation("migration"));
  } else {
    emit_steps(std::move(steps));
  }
  state_changed_.notify_all();
}

// The caller holds mu_. Envelopes are queued at once, while steps are only collected, for the
// caller to pass to emit_steps after unlocking.
void Connection::route_outputs_locked(std::vector<ContinuityOutput> outputs, std::vector<ContinuityStep>& steps) {
  // Envelopes go onto the lanes under the lock, so that nothing admitted
  // meanwhile overtakes the re-sent ones.
  const std::uint64_t epoch = state_.continuity.epoch();
  for (auto& out : outputs) {
    if (auto* e = std::get_if<OutgoingEnvelope>(&out)) {
      push_lane_locked(e->lane, LanePacket{LanePacket::Envelope{std::move(e->envelope), epoch}});
    } else {
      steps.push_back(std::get<ContinuityStep>(std::move(out)));
    }
  }
}

void Connection::emit_steps(std::vector<ContinuityStep> steps) {
  for (auto& step : steps) {
    // The first step that cannot be sent closes the connection, and the steps after it are
    // dropped.
    if (!events_.send_now(std::move(step))) {
      close(TransportError::connection_closed());
      return;
    }
  }
}

}  // namespace virtualdesktop::transport
