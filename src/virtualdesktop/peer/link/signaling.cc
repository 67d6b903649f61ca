/*
 * Routes signals from the service to peer connections by id, and what those connections produce
 * back to the service. The table holds a command queue for each id; inserting a link fills an
 * entry, then starts one task for the connection itself and another for its notices. Incoming
 * signals and verified authorizations become commands on that queue, while notices come back as
 * outgoing signals, passed-on authorizations or the end of the connection. The table mutex guards
 * the entries, the two digests and the flags, and it is not recursive, so a method releases it
 * before calling another one that locks.
 */
#include "virtualdesktop/peer/link/signaling.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "virtualdesktop/peer/link/peer_connection.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::peer {

namespace {

constexpr std::string_view kLog = "virtualdesktop_transport::signaling";
// Bounds how long an authorization may wait for the participant authorization it names; when it
// runs out, the PeerConnection is told to close.
constexpr auto kParkedAuthorizationLimit = std::chrono::seconds(5);
// The table must be empty both before and after this pause, so a PeerConnection that is replaced
// within it does not wake the waiter.
constexpr auto kIdleConfirmation = std::chrono::milliseconds(500);

// Compares the whole signed message, so that a timer can tell the authorization it was started for
// from one parked later under the same id.
bool same_authorization(const tv1::SignedPeerAuthorization& a, const tv1::SignedPeerAuthorization& b) {
  return a.key_id == b.key_id && a.authorization == b.authorization && a.signature == b.signature;
}

// Any length other than 32 gives nothing, which the caller treats like a message that names no
// digest, and so closes instead of parking.
std::optional<std::array<std::uint8_t, 32>> digest_of(const base::Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::copy_n(b.data(), 32, out.begin());
  return out;
}

}  // namespace

// The length is checked before the copy, because the span comes from a signal or a caller and
// copy_n reads 16 bytes regardless.
std::optional<PeerConnectionId> peer_connection_id_from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  PeerConnectionId id;
  std::copy_n(bytes.data(), 16, id.begin());
  return id;
}

base::Bytes peer_connection_id_bytes(const PeerConnectionId& id) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(id.begin(), id.end()));
}

// The state behind the mutex. An entry lives from insert_link until its PeerConnection ends or the
// Signaling is closed.
struct Signaling::Table {
  struct Entry {
    // The queue exists before the task that reads it, so commands sent during setup wait there in
    // order.
    base::Sender<PeerConnectionCommand> commands;
    std::shared_ptr<PeerConnectionShared> shared;  // empty while the PeerConnection is being set up
    // Counts candidate signals received for this id, including the ones refused for being over the
    // limit.
    std::uint64_t candidates = 0;
    // The last authorization that was accepted and delivered, kept in its signed form for
    // hand_over_authorization.
    std::optional<tv1::SignedPeerAuthorization> current;
    // Parked: it names a digest that is neither current nor previous. There is one slot, so a
    // later one replaces it.
    std::optional<tv1::SignedPeerAuthorization> pending;
    // Expiry of the last accepted authorization. It only moves forward, which keeps an old or
    // repeated message from being delivered again.
    std::optional<WallTime> lease;
    // Set by the first accepted authorization, which has to come from the service. Until then,
    // valid ones passed on by the peer are dropped.
    bool delivered = false;

    // Runs with the table mutex held, hence the send that does not wait. The result is dropped
    // because a PeerConnection that no longer reads has no use for the command.
    void queue(PeerConnectionCommand::Kind command) { (void)commands.send_now(PeerConnectionCommand{std::move(command)}); }
  };

  mutable std::mutex mu;
  AuthorizationDigest current_digest{};
  // Empty until the first renewal. One older digest is kept: after renewals from A to B to C, B is
  // still accepted and A is not.
  std::optional<AuthorizationDigest> previous_digest;
  std::unordered_map<PeerConnectionId, Entry, PeerConnectionIdHash> entries;
  // Stays true once a PeerConnection has been admitted, even after the table empties again;
  // insert_link derives the path epoch from it.
  bool started = false;
  bool closed = false;
};

// The tasks of the signaling side, which reach the Signaling only weakly.
struct SignalingAccess {
  static base::Task<void> run_peer_connection_signaling(std::weak_ptr<Signaling> weak, PeerConnectionId id,
                                                        std::weak_ptr<PeerConnectionShared> mine,
                                                        base::Receiver<PeerNotice> notices);
  static base::Task<void> expire_parked_authorization(std::weak_ptr<Signaling> weak, PeerConnectionId id,
                                                      tv1::SignedPeerAuthorization parked);
  static void peer_connection_ended(Signaling& s, const PeerConnectionId& id,
                                    const std::weak_ptr<PeerConnectionShared>& mine, bool failed);
};

// The participant id is read from the member connection_, since the parameter has been moved from
// by then. This relies on connection_ being declared before participant_id_ in the class.
Signaling::Signaling(PassKey, const base::Executor& executor, SignalingSettings settings,
                     std::shared_ptr<transport::Connection> connection, const AuthorizationDigest& digest,
                     base::Sender<Signal> outgoing)
    : executor_(executor),
      settings_(std::move(settings)),
      connection_(std::move(connection)),
      participant_id_(connection_->settings().connection_id),
      outgoing_(std::move(outgoing)),
      table_(std::make_unique<Table>()) {
  table_->current_digest = digest;
}

Signaling::~Signaling() = default;

// The object has to be owned by a shared_ptr, because insert_link and apply_peer_authorization
// give their tasks a weak_from_this().
Signaling::Created Signaling::create(const base::Executor& executor, SignalingSettings settings,
                                     std::shared_ptr<transport::Connection> connection,
                                     const AuthorizationDigest& participant_authorization_digest) {
  auto [tx, rx] = base::unbounded<Signal>();
  auto s = std::make_shared<Signaling>(PassKey{}, executor, std::move(settings), std::move(connection),
                                       participant_authorization_digest, std::move(tx));
  return {std::move(s), std::move(rx)};
}

std::size_t Signaling::peer_connection_count() const {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

Signaling::SizesForTesting Signaling::sizes_for_testing() const {
  std::lock_guard lock(table_->mu);
  SizesForTesting out;
  out.peer_connections = table_->entries.size();
  for (const auto& [id, entry] : table_->entries) {
    out.candidate_signals = std::max<std::size_t>(out.candidate_signals, entry.candidates);
    if (!entry.shared) continue;
    out.early_packets = std::max(out.early_packets, entry.shared->early_packets.size());
    // Lock order is the table mutex first, then the PeerConnection's own. Code that took them the
    // other way round could deadlock with this.
    std::lock_guard shared_lock(entry.shared->mu);
    out.buffered_hellos = std::max(out.buffered_hellos, entry.shared->greeting.buffered_hellos.size());
  }
  return out;
}

bool Signaling::is_closed() const {
  std::lock_guard lock(table_->mu);
  return table_->closed;
}

// Consumes the offer: once its native peer connection is taken, a second call with the same offer
// is refused, even if the first one failed.
base::Result<void, SignalingError> Signaling::start_peer_connection_from_offer(
    std::span<const std::uint8_t> peer_connection_id, PendingOffer& offer) {
  if (settings_.role != SignalingRole::participant) {
    return base::make_unexpected(SignalingError::refused("only the participant offers"));
  }
  // An offer already taken has no PeerConnection left to start.
  if (!offer.peer_connection) return base::make_unexpected(SignalingError::refused("an offer starts one PeerConnection"));
  // Moving out of the optional leaves it engaged, so the reset below is what marks the offer as
  // used.
  NativePeerConnectionParts native = std::move(*offer.peer_connection);
  offer.peer_connection.reset();
  auto id = peer_connection_id_from(peer_connection_id);
  if (!id) {
    // The native connection was already taken out of the offer and has not reached insert_link,
    // which closes links it refuses, so it is closed here.
    native.connection.close();
    return base::make_unexpected(SignalingError::refused("PeerConnection id"));
  }
  return insert_peer_connection(*id, std::move(native), std::move(offer.events));
}

base::Result<void, SignalingError> Signaling::insert_peer_connection(const PeerConnectionId& id,
                                                                     NativePeerConnectionParts native,
                                                                     std::vector<PeerConnectionEvent> early_events) {
  return insert_link(id, native_link(std::move(native.connection)), std::move(native.events),
                     std::move(early_events));
}

// Works in two locked steps: reserve the id with an entry that has no shared state, build that
// state unlocked, then attach it and start the tasks. A failure in either step closes the link.
base::Result<void, SignalingError> Signaling::insert_link(const PeerConnectionId& id, std::shared_ptr<NativeLink> link,
                                                          base::Receiver<PeerConnectionEvent> events,
                                                          std::vector<PeerConnectionEvent> early_events) {
  auto [command_tx, command_rx] = base::unbounded<PeerConnectionCommand>();
  bool first = false;
  {
    std::lock_guard lock(table_->mu);
    std::optional<SignalingError> refused;
    // Entries still being set up count towards the limit, since they are already in the table.
    // With four present, a fifth insert is refused.
    if (table_->closed) {
      refused = SignalingError::closed();
    } else if (table_->entries.size() >= kMaxPeerConnections) {
      refused = SignalingError::refused("too many PeerConnections");
    } else if (table_->entries.contains(id)) {
      refused = SignalingError::refused("PeerConnection id in use");
    }
    if (refused) {
      link->close();
      return base::make_unexpected(std::move(*refused));
    }
    // Set after the refusals, so a refused insert does not use up being the first.
    first = !std::exchange(table_->started, true);
    // The entry is in place before the PeerConnection's tasks run, so that
    // what it produces at once (its first local candidates) finds it.
    Table::Entry entry;
    entry.commands = std::move(command_tx);
    table_->entries.emplace(id, std::move(entry));
  }

  std::optional<std::uint64_t> epoch;
  // The participant's first PeerConnection gets epoch 1 and later ones get what the connection
  // expects next. An agent passes no epoch.
  if (settings_.role == SignalingRole::participant) {
    epoch = first ? 1 : connection_->expected_path_epoch();
  }
  auto [notice_tx, notice_rx] = base::unbounded<PeerNotice>();
  auto shared = std::make_shared<PeerConnectionShared>(
      executor_, PeerConnectionSetup{settings_.role, id, participant_id_,
                                     base::Bytes::copy_from(settings_.instance_id), epoch, settings_.machine_key,
                                     settings_.signer, settings_.service_trust, link, connection_,
                                     std::move(notice_tx)});
  {
    // The mutex was free while the state was built, so close() may have emptied the table
    // meanwhile. Its Close command would then sit in a queue that no task reads, so the link is
    // closed directly.
    std::lock_guard lock(table_->mu);
    auto it = table_->entries.find(id);
    if (table_->closed || it == table_->entries.end()) {
      link->close();
      return base::make_unexpected(SignalingError::closed());
    }
    it->second.shared = shared;
  }
  // This task gets the shared state as a weak pointer, so waiting for notices does not keep the
  // PeerConnection alive. It is spawned first because the next call moves the pointer away.
  base::spawn(executor_, SignalingAccess::run_peer_connection_signaling(weak_from_this(), id, shared,
                                                                        std::move(notice_rx)))
      .detach();
  base::spawn(executor_, run_peer_connection(std::move(shared), std::move(early_events), std::move(command_rx),
                                             std::move(events)))
      .detach();
  return {};
}

// The checks and the dispatch sit in a lambda so that each refusal, wherever it returns, passes
// the one log line at the end.
base::Result<void, SignalingError> Signaling::handle_signal(Signal signal) {
  auto result = [&]() -> base::Result<void, SignalingError> {
    auto id = peer_connection_id_from(signal.peer_connection_id);
    if (!id) return base::make_unexpected(SignalingError::refused("PeerConnection id"));
    if (signal.participant_id != participant_id_) {
      return base::make_unexpected(SignalingError::refused("signal of another connection"));
    }
    if (!signal.body) return base::make_unexpected(SignalingError::refused("empty signal"));
    SignalBody& body = *signal.body;
    // Handled before the table is locked, because apply_peer_authorization takes the lock itself.
    if (auto* a = std::get_if<SignalBody::SignedAuthorization>(&body.kind)) {
      return apply_peer_authorization(*id, a->authorization, true);
    }
    auto* description = std::get_if<SignalBody::Description>(&body.kind);
    // An agent meets a PeerConnection through its offer, so an unknown id is created here. Other
    // signals for an unknown id fall through and are dropped without an error.
    if (settings_.role == SignalingRole::agent && description && description->type == DescriptionType::offer) {
      bool known = false;
      {
        // Held just for the lookup, since insert_peer_connection locks again. If another call adds
        // the same id in between, that insert refuses this one as in use.
        std::lock_guard lock(table_->mu);
        known = table_->entries.contains(*id);
      }
      if (!known) {
        if (!settings_.connector) return base::make_unexpected(SignalingError{SignalingError::Kind::native, "no connector"});
        auto made = settings_.connector->create(executor_, false, signal.rtc_configuration.value_or(RtcConfiguration{}));
        if (!made) return base::make_unexpected(SignalingError{SignalingError::Kind::native, made.error().text});
        if (auto r = insert_peer_connection(*id, std::move(*made), {}); !r) return r;
      }
    }
    // Looked up afresh, as the entry may have been added just above or removed meanwhile. The
    // offer that created a PeerConnection goes on from here to its queue as the first remote
    // description.
    std::lock_guard lock(table_->mu);
    auto it = table_->entries.find(*id);
    if (it == table_->entries.end()) return {};
    Table::Entry& entry = it->second;
    return std::visit(
        [&](auto& b) -> base::Result<void, SignalingError> {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, SignalBody::Description>) {
            // Each role accepts one type. For a participant receiving an answer both sides are
            // false, so it passes; receiving an offer gives true against false and is refused. An
            // agent is the reverse.
            if ((b.type == DescriptionType::offer) != (settings_.role == SignalingRole::agent)) {
              return base::make_unexpected(SignalingError::refused("description of the wrong type"));
            }
            entry.queue(PeerConnectionCommand::RemoteDescription{std::move(b.sdp), b.type == DescriptionType::offer});
          } else if constexpr (std::is_same_v<B, SignalBody::Candidate>) {
            // Counts before comparing: the 64th gives 64 > 64 and passes, the 65th gives 65 > 64
            // and closes. Later ones are refused too while the entry remains.
            if (++entry.candidates > kMaxCandidateSignals) {
              entry.queue(PeerConnectionCommand::Close{});
              return base::make_unexpected(SignalingError::refused("too many candidates"));
            }
            entry.queue(PeerConnectionCommand::RemoteCandidate{std::move(b.candidate), b.media_id.value_or("")});
          } else if constexpr (std::is_same_v<B, SignalBody::ClosePeerConnection>) {
            // CandidatesComplete matches no branch, so it is accepted without a command.
            // SignedAuthorization returned earlier and does not get here.
            entry.queue(PeerConnectionCommand::Close{});
          }
          return {};
        },
        body.kind);
  }();
  if (!result) {
    base::log::warn(kLog, "signal refused", {{"participant_id", participant_id_}, {"error", result.error().text}});
  }
  return result;
}

// Drops signals for ids that have left the table, so after close() nothing more is queued for the
// service.
void Signaling::queue_outgoing_signal(const PeerConnectionId& id, SignalBody body) {
  {
    std::lock_guard lock(table_->mu);
    if (!table_->entries.contains(id)) return;
  }
  (void)outgoing_.send_now(Signal{peer_connection_id_bytes(id), participant_id_, std::nullopt, std::move(body)});
}

// Ends in one of four ways: delivered, ignored, parked until the participant's own authorization
// is renewed, or refused with a Close. Parking returns success, so the caller cannot tell it from
// delivery.
base::Result<void, SignalingError> Signaling::apply_peer_authorization(const PeerConnectionId& id,
                                                                       const tv1::SignedPeerAuthorization& authorization,
                                                                       bool from_signal) {
  bool park = false;
  {
    std::lock_guard lock(table_->mu);
    auto it = table_->entries.find(id);
    if (it == table_->entries.end()) return {};
    Table::Entry& entry = it->second;
    const WallTime now = settings_.service_trust->service_now();
    const auto monotonic_now = base::clock_of(executor_).now();
    // The scope ties the authorization to this machine, session, PeerConnection and participant,
    // and to one digest. Trying a second digest therefore means verifying again.
    auto verify = [&](const AuthorizationDigest& digest) {
      const PeerAuthorizationScope scope{settings_.machine_id, settings_.session_id, id, participant_id_, digest};
      return verify_peer_authorization(authorization, *settings_.service_trust, scope, now, monotonic_now);
    };
    auto verified = verify(table_->current_digest);
    // An authorization issued just before a renewal still names the old digest. If this attempt
    // fails too, the error of the first one is kept.
    if (!verified && table_->previous_digest) {
      if (auto again = verify(*table_->previous_digest)) verified = std::move(again);
    }
    if (!verified) {
      const std::string why = verified.error().detail;
      if (!from_signal) {
        base::log::debug(kLog, "an authorization the participant passed on was ignored", {{"error", why}});
        return {};
      }
      // Decoded although verification failed, just to choose between parking and closing. Nothing
      // read here is delivered; a parked message goes through full verification again.
      auto decoded = tv1::PeerAuthorization::decode(authorization.authorization);
      std::optional<std::array<std::uint8_t, 32>> named;
      if (decoded) named = digest_of(decoded->participant_authorization_sha256);
      if (named && *named != table_->current_digest &&
          (!table_->previous_digest || *named != *table_->previous_digest)) {
        // Issued for a participant authorization this end does not hold yet:
        // the renewal that brings it may be on its way.
        entry.pending = authorization;
        park = true;
      } else {
        // Waiting cannot help when the message does not decode, names no 32-byte digest, or names
        // one already held, so the PeerConnection ends now.
        entry.queue(PeerConnectionCommand::Close{});
        return base::make_unexpected(SignalingError{SignalingError::Kind::authorization, why});
      }
    } else {
      const WallTime lease = verified->lease_expires_at;
      if (!from_signal && !entry.delivered) return {};  // the first one must come from the service
      // With a lease until 12:00 in place, another until 12:00 or earlier is ignored, and one
      // until 12:05 is delivered. The first has no lease to compare with and passes.
      if (entry.lease && lease <= *entry.lease) return {};
      entry.lease = lease;
      if (!entry.delivered) {
        // The first and the renewed authorization are separate commands; the renewed one also
        // carries the signed message.
        entry.queue(PeerConnectionCommand::FirstAuthorization{std::move(*verified)});
      } else {
        entry.queue(PeerConnectionCommand::RenewedAuthorization{std::move(*verified), authorization});
      }
      entry.delivered = true;
      entry.current = authorization;
    }
  }
  // Spawned after the lock is released. The task gets its own copy of the message to recognise it
  // by later.
  if (park) {
    base::spawn(executor_, SignalingAccess::expire_parked_authorization(weak_from_this(), id, authorization)).detach();
  }
  return {};
}

// Returns copies, so the caller can use them without the lock. Entries that have not accepted an
// authorization yet are skipped.
std::vector<tv1::SignedPeerAuthorization> Signaling::hand_over_authorization() const {
  std::vector<tv1::SignedPeerAuthorization> out;
  std::lock_guard lock(table_->mu);
  for (const auto& [id, entry] : table_->entries) {
    if (entry.current) out.push_back(*entry.current);
  }
  return out;
}

// The digests change first and under the lock, so the parked authorizations taken out here are
// verified against the new one.
void Signaling::apply_participant_authorization(const AuthorizationDigest& digest) {
  std::vector<std::pair<PeerConnectionId, tv1::SignedPeerAuthorization>> parked;
  {
    std::lock_guard lock(table_->mu);
    table_->previous_digest = std::exchange(table_->current_digest, digest);
    for (auto& [id, entry] : table_->entries) {
      // Emptying the slot also disarms the timer started at parking, which does nothing when it
      // finds no pending authorization.
      if (entry.pending) parked.emplace_back(id, std::move(*std::exchange(entry.pending, std::nullopt)));
    }
  }
  for (auto& [id, authorization] : parked) {
    // Passed as coming from the service, because only those are parked. One that names yet another
    // digest is parked again.
    if (auto r = apply_peer_authorization(id, authorization, true); !r) {
      base::log::warn(kLog, "authorization refused", {{"participant_id", participant_id_}, {"error", r.error().text}});
    }
  }
}

// The entries are swapped into a local map that outlives the lock, so their queues and shared
// states are released after the mutex is free.
void Signaling::close() {
  std::unordered_map<PeerConnectionId, Table::Entry, PeerConnectionIdHash> entries;
  {
    std::lock_guard lock(table_->mu);
    table_->closed = true;
    entries.swap(table_->entries);
    for (auto& [id, entry] : entries) entry.queue(PeerConnectionCommand::Close{});
  }
}

// The close signal goes out before the entry is erased, because queue_outgoing_signal drops ids
// that are not in the table, and before the lock, which that call takes itself.
void SignalingAccess::peer_connection_ended(Signaling& s, const PeerConnectionId& id,
                                            const std::weak_ptr<PeerConnectionShared>& mine, bool failed) {
  // The service drops a PeerConnection that failed here only when told.
  if (failed) s.queue_outgoing_signal(id, SignalBody{SignalBody::ClosePeerConnection{}});
  std::lock_guard lock(s.table_->mu);
  auto it = s.table_->entries.find(id);
  // Only this PeerConnection's own entry, not one that took its id since.
  if (it != s.table_->entries.end() && !it->second.shared.owner_before(mine) && !mine.owner_before(it->second.shared)) {
    s.table_->entries.erase(it);
  }
}

// Serves one PeerConnection until its Ended notice, the end of its notices or the end of the
// Signaling. The Signaling is locked after a notice arrives, not while waiting, so this task does
// not keep it alive.
base::Task<void> SignalingAccess::run_peer_connection_signaling(std::weak_ptr<Signaling> weak, PeerConnectionId id,
                                                                std::weak_ptr<PeerConnectionShared> mine,
                                                                base::Receiver<PeerNotice> notices) {
  for (;;) {
    auto notice = co_await notices.recv();
    if (!notice) co_return;
    auto s = weak.lock();
    if (!s) co_return;
    if (auto* o = std::get_if<PeerNotice::Outgoing>(&notice->kind)) {
      s->queue_outgoing_signal(id, std::move(o->body));
    } else if (auto* p = std::get_if<PeerNotice::PassedOnAuthorization>(&notice->kind)) {
      (void)s->apply_peer_authorization(id, p->authorization, false);
    } else if (std::holds_alternative<PeerNotice::PathReady>(notice->kind)) {
      base::log::debug("virtualdesktop_transport::peer_connection", "path ready",
                       {{"participant_id", s->participant_id()}});
    } else {
      peer_connection_ended(*s, id, mine, std::get<PeerNotice::Ended>(notice->kind).failed);
      // The idle notification serves the participant, so an agent's task is finished once the
      // entry is gone.
      if (s->settings().role != SignalingRole::participant) co_return;
      // Captures s by reference, so after the pause it looks at the pointer locked again then. A
      // closed Signaling does not count as idle.
      auto idle = [&] {
        std::lock_guard lock(s->table_->mu);
        return !s->table_->closed && s->table_->entries.empty();
      };
      if (!idle()) co_return;
      // Releases the Signaling for the pause; otherwise this task would keep it alive for half a
      // second after its last owner let go.
      s.reset();
      co_await base::sleep(kIdleConfirmation);
      s = weak.lock();
      if (s && idle()) s->new_peer_connection_.notify_one();
      co_return;
    }
  }
}

// One such task runs for each parking. It sleeps without holding the Signaling or the lock, then
// acts only if the same message is still parked.
base::Task<void> SignalingAccess::expire_parked_authorization(std::weak_ptr<Signaling> weak, PeerConnectionId id,
                                                              tv1::SignedPeerAuthorization parked) {
  co_await base::sleep(kParkedAuthorizationLimit);
  auto s = weak.lock();
  if (!s) co_return;
  std::lock_guard lock(s->table_->mu);
  auto it = s->table_->entries.find(id);
  // The slot may have been emptied by a renewal or filled by a newer message, which has a timer of
  // its own.
  if (it == s->table_->entries.end() || !it->second.pending || !same_authorization(*it->second.pending, parked)) {
    co_return;
  }
  it->second.pending.reset();
  base::log::warn(kLog, "an authorization names a participant authorization that never came",
                  {{"participant_id", s->participant_id()}});
  it->second.queue(PeerConnectionCommand::Close{});
}

// Leaves the receiver with the caller, so events after the offer stay in it for the
// PeerConnection's task, while those taken here are replayed from the kept list.
base::Task<base::Result<std::string, SignalingError>> watch_peer_connection(base::Receiver<PeerConnectionEvent>& events,
                                                                          std::vector<PeerConnectionEvent>& kept) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return base::make_unexpected(SignalingError{SignalingError::Kind::native, "events ended"});
    if (std::holds_alternative<PeerConnectionEvent::Failed>(event->kind)) {
      co_return base::make_unexpected(SignalingError{SignalingError::Kind::native, "the PeerConnection failed"});
    }
    auto* d = std::get_if<PeerConnectionEvent::LocalDescription>(&event->kind);
    if (d && d->is_offer) {
      // Copied, not moved, because the event that goes into the kept list must still hold its
      // text.
      std::string sdp = d->sdp;
      // The offer's own event stays: it starts the greeting once the
      // PeerConnection runs.
      kept.push_back(std::move(*event));
      co_return sdp;
    }
    kept.push_back(std::move(*event));
  }
}

}  // namespace virtualdesktop::peer
