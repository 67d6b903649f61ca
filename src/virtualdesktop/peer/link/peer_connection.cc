/*
 * Runs one PeerConnection from its first event to its end. run_peer_connection waits on a timer, a
 * command queue and an event queue, and passes the work to run_command and
 * handle_peer_connection_event. These feed the greeting state, send the Hellos it yields and, once
 * it is complete, install a LanePath on the transport connection; data arriving earlier waits in
 * early_packets. The mutex s.mu guards the greeting, authorization, lease deadline and path, and
 * is released before packets are sent or the connection is called. Whatever ends the loop, the
 * link is closed, an installed path is reported lost and an Ended notice goes out.
 */
#include "virtualdesktop/peer/link/peer_connection.h"

#include <algorithm>

#include <sodium.h>

#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "virtualdesktop/transport/wire_packet.h"

namespace virtualdesktop::peer {

namespace {

constexpr std::string_view kLog = "virtualdesktop_transport::peer_connection";

// The PeerConnection's own challenge, from the system's secure random source.
std::array<std::uint8_t, 32> random_challenge() {
  // A function-local static runs sodium_init once, even with several threads. It returns 0 on the
  // first start, 1 if already started and -1 on failure, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) transport::fatal("libsodium cannot start");
  std::array<std::uint8_t, 32> out;
  randombytes_buf(out.data(), out.size());
  return out;
}

// Keeps the text and turns the kind into the error class: a malformed "public key" becomes a
// protocol violation, a refused "peer key" becomes not authorized.
TransportError from_greeting(const GreetingError& e) {
  return e.kind == GreetingError::Kind::malformed ? TransportError::protocol_violation(e.text)
                                                  : TransportError::not_authorized(e.text);
}

class NativePeerConnectionLink final : public NativeLink {
 public:
  explicit NativePeerConnectionLink(NativePeerConnection c) : c_(std::move(c)) {}
  base::Result<void, NativeClosed> set_remote_description(const std::string& sdp, bool is_offer) override {
    return c_.set_remote_description(sdp, is_offer);
  }
  base::Result<void, NativeClosed> add_remote_candidate(const std::string& candidate,
                                                        const std::string& media_id) override {
    return c_.add_remote_candidate(candidate, media_id);
  }
  base::Result<bool, NativeClosed> send(std::size_t lane, base::Bytes message) override {
    return c_.send(lane, std::move(message));
  }
  // Passes prefix and body to the stack unjoined; the base class version would first copy both
  // into one new buffer.
  base::Result<bool, NativeClosed> send_parts(std::size_t lane, LaneMessage message) override {
    return c_.send(lane, std::move(message));
  }
  void close() override { c_.close(); }

 private:
  NativePeerConnection c_;
};

// The transport's lanes of a greeted PeerConnection.
class LinkSink final : public transport::LaneSink {
 public:
  explicit LinkSink(std::shared_ptr<NativeLink> link) : link_(std::move(link)) {}
  base::Result<Offer, TransportError> queue_lane_packet(std::size_t lane, const base::Bytes& packet) override {
    return offer(link_->send(lane, packet));
  }
  // A data envelope's few head bytes go along inline with its data, so that
  // the stack's buffer is the packet's only copy.
  base::Result<Offer, TransportError> queue_wire_packet(std::size_t lane,
                                                       const transport::WirePacket& packet) override {
    // The inline head travels as the LaneMessage's prefix, so a larger head must fail the build
    // rather than overflow at run time.
    static_assert(transport::WirePacket::kInlineHead <= LaneMessage::kMaxPrefix);
    if (packet.inline_size != 0) {
      return offer(link_->send_parts(lane, LaneMessage(packet.head_bytes(), packet.payload)));
    }
    return queue_lane_packet(lane, packet.flatten());
  }

 private:
  // A full lane is an ordinary answer here, reported as Offer::full, and only a closed link is an
  // error. queue_binding_packet treats a full lane as an error instead.
  static base::Result<Offer, TransportError> offer(const base::Result<bool, NativeClosed>& r) {
    if (!r) return base::make_unexpected(TransportError::connection_closed());
    return *r ? Offer::queued : Offer::full;
  }

  std::shared_ptr<NativeLink> link_;
};

// Sends in the order given, so a greeting goes ahead of its answer, and stops at the first
// failure. An empty list succeeds, which lets callers pass on whatever was due.
base::Result<void, TransportError> queue_hellos(PeerConnectionShared& s, Hellos hellos) {
  for (auto& h : hellos) {
    tv1::Packet p;
    p.set_hello(std::move(h));
    if (auto r = queue_binding_packet(s, p); !r) return r;
  }
  return {};
}

// The word after "typ" in a candidate line.
std::string candidate_kind(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // end equals at only when trailing blanks ran to the end of the line; no empty word is stored
    // then.
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  // Writing i + 1 < size keeps an empty list from underflowing and a final "typ" from reading past
  // the end. "... typ host" gives "host"; "... typ" gives "unknown".
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "typ") return std::string(words[i + 1]);
  }
  return "unknown";
}

// Makes the PeerConnection the connection's path once the greeting is
// complete, then lets the packets held back so far through, in order.
base::Result<void, TransportError> attach_peer_connection(PeerConnectionShared& s, bool& greeted) {
  // Callers try this after each lane opening, Hello and first authorization, since any of them may
  // be the last missing piece. Once attached, further calls do nothing.
  if (greeted) return {};
  transport::PeerLimits limits;
  base::Bytes peer_instance;
  std::shared_ptr<transport::LanePath> path;
  bool lapsed = false;
  {
    std::lock_guard lock(s.mu);
    const GreetingState& g = s.greeting;
    // An unfinished greeting is not an error. The dereferences of peer_hello and epoch below rely
    // on this test.
    if (!g.complete() || !g.epoch) return {};
    limits = {g.peer_hello->max_message_size, g.peer_hello->initial_max_data, g.peer_hello->max_datagram_size};
    peer_instance = g.peer_hello->instance_id;
    path = std::make_shared<transport::LanePath>(std::make_shared<LinkSink>(s.link), *g.epoch);
    // The lease may have run out during the greeting, when the run loop had no path to tell. The
    // new path must then start out lapsed, or application data would flow until a renewal.
    lapsed = s.lease_deadline && *s.lease_deadline <= base::clock_of(s.executor).now();
  }
  if (lapsed) path->set_lease_lapsed();
  if (auto r = s.connection->install_path(path, limits, peer_instance); !r) return r;
  {
    // The path is published only after the connection took it, so a failed install leaves s.path
    // null and greeted false.
    std::lock_guard lock(s.mu);
    s.path = path;
  }
  // Set after s.path, because path_epoch dereferences the path whenever greeted is true.
  greeted = true;
  s.notify(PeerNotice::PathReady{});
  // The held packets can go only now: receive_packet needs the installed path's epoch. They are
  // moved out first and delivered in order of arrival, before the next event is handled.
  auto early = std::move(s.early_packets);
  s.early_packets.clear();
  for (auto& [lane, packet] : early) s.connection->receive_packet(path->epoch(), lane, std::move(packet));
  return {};
}

base::Task<void> run_attestation(std::weak_ptr<PeerConnectionShared> weak, DtlsFingerprint fingerprint) {
  // The weak pointer covers the time until the task starts, which may be after the PeerConnection
  // is gone. From here on the strong reference keeps the shared state alive across the signing.
  auto s = weak.lock();
  if (!s) co_return;
  // The task runs detached and has no caller to return an error to, so it logs the failure and
  // closes the link.
  auto fail = [&](const TransportError& e) {
    base::log::warn(kLog, "attestation failed", {{"participant_id", s->participant_id}, {"error", e.text()}});
    s->link->close();
  };
  auto signed_attestation = co_await s->signer->sign(s->id, s->participant_id, peer_role_of(s->role), fingerprint);
  if (!signed_attestation) co_return fail(from_greeting(signed_attestation.error()));
  const Attestation& a = *signed_attestation;
  // Our own Hellos must pass the peer's check; a signer with another key
  // would only make the peer refuse us later.
  if (auto ok = verify_dtls_attestation(a.public_key, a.signature, s->id, s->participant_id, peer_role_of(s->role),
                                        fingerprint);
      !ok) {
    co_return fail(from_greeting(ok.error()));
  }
  base::Result<Hellos, GreetingError> due;
  {
    // Signing took place without the lock, so the greeting may have advanced meanwhile.
    // set_local_attestation works on the current state and returns whatever has become due.
    std::lock_guard lock(s->mu);
    due = set_local_attestation(s->greeting, a);
  }
  if (!due) co_return fail(from_greeting(due.error()));
  if (auto r = queue_hellos(*s, std::move(*due)); !r) fail(r.error());
}

EventOutcome on_local_description(PeerConnectionShared& s, PeerConnectionEvent::LocalDescription& d) {
  // The fingerprint is taken from the description the stack produced, so the attestation signed
  // below covers the certificate this end really names.
  auto fingerprint = sdp_fingerprint(d.sdp);
  if (!fingerprint) return base::make_unexpected(from_greeting(fingerprint.error()));
  base::Result<Hellos, GreetingError> due;
  {
    std::lock_guard lock(s.mu);
    due = set_local_fingerprint(s.greeting, *fingerprint);
  }
  // A fingerprint that contradicts the authorization ends things here, before the description is
  // handed to the owner for sending.
  if (!due) return base::make_unexpected(from_greeting(due.error()));
  if (auto r = queue_hellos(s, std::move(*due)); !r) return base::make_unexpected(r.error());
  // Started only once the fingerprint is recorded in the greeting. Signing may take time, so it
  // runs as its own task instead of holding up the event loop.
  base::spawn(s.executor, run_attestation(s.weak_from_this(), *fingerprint)).detach();
  s.notify(PeerNotice::Outgoing{SignalBody{SignalBody::Description{
      std::move(d.sdp), d.is_offer ? DescriptionType::offer : DescriptionType::answer}}});
  return false;
}

// The epoch of the greeted PeerConnection's path.
std::uint64_t path_epoch(PeerConnectionShared& s) {
  // May be called only when greeted is true; before that s.path is null.
  std::lock_guard lock(s.mu);
  return s.path->epoch();
}

EventOutcome on_message(PeerConnectionShared& s, PeerConnectionEvent::Message& m, bool& greeted,
                        ArrivedData* arrived) {
  const bool binding = m.lane == kBindingLane;
  if (arrived && greeted && !binding) {
    // Data of the greeted connection, gathered for one hand-over: decoded
    // where it waits, without a packet to move there.
    const std::uint64_t epoch = path_epoch(s);
    // A batch carries a single epoch, so packets gathered under another one are handed over before
    // the field changes. With an empty batch hand_on does nothing.
    if (arrived->epoch != epoch) arrived->hand_on(*s.connection);
    arrived->epoch = epoch;
    transport::Connection::ArrivedPacket& slot = arrived->packets.emplace_back();
    slot.lane = m.lane;
    if (!transport::decode_packet(m.bytes, slot.packet)) {
      // The slot was added before decoding, so a failed decode must remove it, or the caller's
      // final hand_on would deliver a half-filled packet. Those gathered before it are still
      // delivered.
      arrived->packets.pop_back();
      return base::make_unexpected(TransportError::protocol_violation("packet"));
    }
    return false;
  }
  tv1::Packet packet;
  if (!transport::decode_packet(m.bytes, packet)) {
    return base::make_unexpected(TransportError::protocol_violation("packet"));
  }
  using Case = tv1::Packet::PacketCase;
  // The binding lane's packets may change the path or end it: what was
  // gathered goes first. Other lanes carry data only.
  if (arrived && binding) arrived->hand_on(*s.connection);
  if (binding && packet.packet_case() == Case::kHello) {
    const tv1::Hello& hello = *packet.hello();
    bool needs_epoch = false;
    {
      std::lock_guard lock(s.mu);
      needs_epoch = !s.greeting.epoch;
    }
    // The agent takes the participant's epoch, if the connection can go there.
    if (needs_epoch && !s.connection->check_path_state(hello.epoch)) {
      return base::make_unexpected(TransportError::protocol_violation("epoch"));
    }
    base::Result<Hellos, GreetingError> due;
    {
      std::lock_guard lock(s.mu);
      // May yield the answer to the peer's challenge, or nothing if the Hello was buffered or was
      // itself the answer.
      due = verify_peer_hello(s.greeting, hello);
    }
    if (!due) return base::make_unexpected(from_greeting(due.error()));
    // Our Hellos are queued before the path is attached, so on the binding lane they precede the
    // transport's own packets.
    if (auto r = queue_hellos(s, std::move(*due)); !r) return base::make_unexpected(r.error());
    if (auto r = attach_peer_connection(s, greeted); !r) return base::make_unexpected(r.error());
    return false;
  }
  if (binding && packet.packet_case() == Case::kClose) {
    // The status is optional in the message; without it code 0 and an empty text are logged.
    const auto& status = packet.close()->status;
    base::log::info(kLog, "peer closed the PeerConnection",
                    {{"participant_id", s.participant_id},
                     {"code", status ? status->code : 0},
                     {"message", status ? status->message : std::string()}});
    return true;
  }
  // Only the agent gives this to its owner, as a notice and without judging it here. For a
  // participant the packet falls through to the general handling below.
  if (binding && packet.packet_case() == Case::kAuthorization && s.role == SignalingRole::agent) {
    s.notify(PeerNotice::PassedOnAuthorization{std::move(*packet.authorization())});
    return false;
  }
  // Reached by the remaining binding packets, and by data of other lanes when the caller gathers
  // nothing, as with the early events.
  if (greeted) {
    const std::uint64_t epoch = path_epoch(s);
    if (!arrived) {
      s.connection->receive_packet(epoch, m.lane, std::move(packet));
      return false;
    }
    if (arrived->epoch != epoch) arrived->hand_on(*s.connection);
    arrived->epoch = epoch;
    arrived->packets.push_back({m.lane, std::move(packet)});
    return false;
  }
  // Lanes are separate channels, so data may overtake the Hello that completes the greeting; up to
  // kMaxEarlyPackets such packets wait. On the binding lane nothing but the kinds handled above
  // may come first.
  if (binding || s.early_packets.size() >= kMaxEarlyPackets) {
    return base::make_unexpected(TransportError::protocol_violation("data before greeting"));
  }
  s.early_packets.emplace_back(m.lane, std::move(packet));
  return false;
}

}  // namespace

base::Result<bool, NativeClosed> NativeLink::send_parts(std::size_t lane, LaneMessage message) {
  const auto prefix = message.prefix();
  // Without a prefix the body can go as it is, with no copy.
  if (prefix.empty()) return send(lane, std::move(message.body));
  // The buffer is left uninitialised because copy_to fills all size() bytes. Its shared pointer is
  // passed along with the bytes.
  auto joined = std::make_shared_for_overwrite<std::uint8_t[]>(message.size());
  message.copy_to(joined.get());
  return send(lane, base::Bytes::from_shared(joined, joined.get(), message.size()));
}

std::shared_ptr<NativeLink> native_link(NativePeerConnection connection) {
  return std::make_shared<NativePeerConnectionLink>(std::move(connection));
}

// started is read here, so the greeting timeout counts from creation and not from the start of the
// run loop. The greeting gets a fresh random challenge, and setup.machine_key as the peer key
// known in advance.
PeerConnectionShared::PeerConnectionShared(const base::Executor& ex, PeerConnectionSetup setup)
    : executor(ex),
      role(setup.role),
      id(setup.id),
      participant_id(setup.participant_id),
      signer(std::move(setup.signer)),
      service_trust(std::move(setup.service_trust)),
      link(std::move(setup.link)),
      connection(std::move(setup.connection)),
      started(base::clock_of(ex).now()),
      notices(std::move(setup.notices)),
      greeting(setup.role, setup.id, setup.participant_id, std::move(setup.instance_id), setup.epoch,
               random_challenge(), setup.machine_key) {}

std::int64_t PeerConnectionShared::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::clock_of(executor).now() - started).count();
}

// The result is dropped on purpose: a notice that cannot be delivered does not end the
// PeerConnection.
void PeerConnectionShared::notify(PeerNotice::Kind notice) { (void)notices.send_now(PeerNotice{std::move(notice)}); }

base::Result<void, TransportError> queue_binding_packet(PeerConnectionShared& s, const tv1::Packet& packet) {
  auto sent = s.link->send(kBindingLane, packet.encode());
  if (!sent) return base::make_unexpected(TransportError::connection_closed());
  // A full lane has to be an error: the greeting hands out each Hello once, so one dropped here
  // would never be sent again and the greeting would hang until its timeout.
  if (!*sent) return base::make_unexpected(TransportError::webrtc("binding data channel full"));
  return {};
}

void ArrivedData::hand_on(transport::Connection& connection) {
  if (packets.empty()) return;
  connection.receive_packets(epoch, packets);
  // clear() keeps the vector's storage, so the next batch reuses it.
  packets.clear();
}

// An outcome of false means go on. True ends the PeerConnection as failed with the reason already
// logged, and an error ends it as failed with that error. A null arrived means packets are
// delivered one by one.
EventOutcome handle_peer_connection_event(PeerConnectionShared& s, PeerConnectionEvent event, bool& greeted,
                                          ArrivedData* arrived) {
  // Any other event may change or end the path, so the data that came before it is delivered
  // first. Messages decide this for themselves in on_message.
  if (arrived && !std::holds_alternative<PeerConnectionEvent::Message>(event.kind)) arrived->hand_on(*s.connection);
  return std::visit(
      [&](auto& e) -> EventOutcome {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PeerConnectionEvent::LocalDescription>) {
          return on_local_description(s, e);
        } else if constexpr (std::is_same_v<E, PeerConnectionEvent::CandidateGathered>) {
          base::log::info(kLog, "candidate gathered",
                          {{"participant_id", s.participant_id},
                           {"kind", candidate_kind(e.candidate)},
                           {"elapsed_ms", s.elapsed_ms()}});
          std::optional<std::string> media_id;
          // An empty media id from the stack is sent on as absent, not as an empty string.
          if (!e.media_id.empty()) media_id = std::move(e.media_id);
          s.notify(PeerNotice::Outgoing{SignalBody{SignalBody::Candidate{std::move(e.candidate), std::move(media_id)}}});
          return false;
        } else if constexpr (std::is_same_v<E, PeerConnectionEvent::CandidatesGathered>) {
          base::log::info(kLog, "candidates gathered",
                          {{"participant_id", s.participant_id}, {"elapsed_ms", s.elapsed_ms()}});
          s.notify(PeerNotice::Outgoing{SignalBody{SignalBody::CandidatesComplete{}}});
          return false;
        } else if constexpr (std::is_same_v<E, PeerConnectionEvent::LaneOpen>) {
          // The index comes from the local stack, not from the peer, so a bad one is a programming
          // error. It is used as an array index just below.
          if (e.lane >= kLaneCount) transport::fatal("a lane index out of the table");
          Hellos due;
          {
            std::lock_guard lock(s.mu);
            s.greeting.lane_open[e.lane] = true;
            // Opening the binding lane can release the greeting; opening the last lane can
            // complete it, which is why attaching is tried as well.
            due = outgoing_hellos(s.greeting);
          }
          if (auto r = queue_hellos(s, std::move(due)); !r) return base::make_unexpected(r.error());
          if (auto r = attach_peer_connection(s, greeted); !r) return base::make_unexpected(r.error());
          return false;
        } else if constexpr (std::is_same_v<E, PeerConnectionEvent::Message>) {
          return on_message(s, e, greeted, arrived);
        } else if constexpr (std::is_same_v<E, PeerConnectionEvent::PathWake>) {
          std::shared_ptr<transport::LanePath> path;
          {
            std::lock_guard lock(s.mu);
            // The pointer is copied under the lock and woken outside it. Before the greeting
            // completes there is no path and nothing to wake.
            path = s.path;
          }
          if (path) path->wake();
          return false;
        } else if constexpr (std::is_same_v<E, PeerConnectionEvent::LaneClosed>) {
          base::log::debug(kLog, "data channel closed", {{"index", e.lane}});
          return false;
        } else {
          // The one remaining kind is the stack's failure. It is logged here because returning
          // true carries no error for the run loop to log.
          base::log::info(kLog, "PeerConnection failed", {{"participant_id", s.participant_id}, {"reason", e.reason}});
          return true;
        }
      },
      event.kind);
}

// Identity and both fingerprints are fixed for life, and the lease must grow strictly, so a
// repeated renewal is refused. Take a stored lease of 100 and expiry of 500: lease 120 with expiry
// 500 passes. Expiry 501 passes only with a different participant authorization, and 499 never
// does.
bool renewal_allowed(const VerifiedPeerAuthorization& renewed, const VerifiedPeerAuthorization& stored) {
  if (renewed.peer_connection_id != stored.peer_connection_id) return false;
  if (renewed.participant_fingerprint_sha256 != stored.participant_fingerprint_sha256 ||
      renewed.agent_fingerprint_sha256 != stored.agent_fingerprint_sha256) {
    return false;
  }
  if (renewed.lease_expires_at <= stored.lease_expires_at) return false;
  // For the same participant authorization the authorization's own life is
  // what it was; a renewed participant authorization may extend it, never
  // shorten it.
  if (renewed.participant_authorization_sha256 == stored.participant_authorization_sha256) {
    return renewed.expires_at == stored.expires_at;
  }
  return renewed.expires_at >= stored.expires_at;
}

}  // namespace virtualdesktop::peer

namespace virtualdesktop::peer {

namespace {

// Which of the turn's arms (0 the timer, 1 the commands, 2 the events) has
// something now, looked at from a random one so that none starves: a turn
// with work waiting takes it without a race, whose losing branches are
// unwound by an exception each.
std::optional<std::size_t> ready_arm(std::optional<base::Clock::time_point> timer, base::Clock& clock,
                                     const base::Receiver<PeerConnectionCommand>& commands,
                                     const base::Receiver<PeerConnectionEvent>& events) {
  // With first = 2 the arms are tried as 2, 0, 1. Only times and queue sizes are looked at, so
  // nothing is taken from a queue here.
  const std::size_t first = base::detail::random_index(3);
  for (std::size_t k = 0; k < 3; ++k) {
    switch ((first + k) % 3) {
      case 0:
        if (timer && clock.now() >= *timer) return 0;
        break;
      case 1:
        if (commands.size() > 0) return 1;
        break;
      default:
        if (events.size() > 0) return 2;
        break;
    }
  }
  // Nothing is ready, so the caller has to wait. A closed but empty queue also ends up here and is
  // noticed through the race.
  return std::nullopt;
}

base::Result<void, TransportError> valid_candidate(const PeerConnectionCommand::RemoteCandidate& c) {
  // The explicit length 3 is needed: built from the literal alone, the view would end at the
  // leading NUL and the search would match nothing.
  const bool bad_char = c.candidate.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos;
  if (c.candidate.size() > kMaxCandidateLine || c.media_id.size() > kMaxMediaId || bad_char) {
    return base::make_unexpected(TransportError::protocol_violation("candidate"));
  }
  return {};
}

// Carries out one command: an error ends the PeerConnection as failed, true
// ends it as closed.
base::Result<bool, TransportError> run_command(PeerConnectionShared& s, PeerConnectionCommand command,
                                               bool& greeted) {
  using C = PeerConnectionCommand;
  if (auto* d = std::get_if<C::RemoteDescription>(&command.kind)) {
    auto fingerprint = sdp_fingerprint(d->sdp);
    if (!fingerprint) return base::make_unexpected(from_greeting(fingerprint.error()));
    {
      std::lock_guard lock(s.mu);
      if (s.remote_description_seen) {
        return base::make_unexpected(TransportError::protocol_violation("second remote description"));
      }
      // Set before the fingerprint is compared, so one description is all a PeerConnection ever
      // takes, whether it was accepted or not.
      s.remote_description_seen = true;
      // Checked before the stack sees it: a description naming another
      // certificate than the authorized one is never applied.
      if (auto ok = set_remote_fingerprint(s.greeting, *fingerprint); !ok) {
        return base::make_unexpected(from_greeting(ok.error()));
      }
    }
    // Called after the lock is released, as are the other calls into the link.
    if (!s.link->set_remote_description(d->sdp, d->is_offer)) {
      return base::make_unexpected(TransportError::connection_closed());
    }
    return false;
  }
  if (auto* c = std::get_if<C::RemoteCandidate>(&command.kind)) {
    if (auto ok = valid_candidate(*c); !ok) return base::make_unexpected(ok.error());
    if (!s.link->add_remote_candidate(c->candidate, c->media_id)) {
      return base::make_unexpected(TransportError::connection_closed());
    }
    return false;
  }
  if (auto* a = std::get_if<C::FirstAuthorization>(&command.kind)) {
    base::Result<Hellos, GreetingError> due;
    {
      std::lock_guard lock(s.mu);
      due = accept_peer_authorization(s.greeting, a->record);
      // The record and its deadline are stored only if the greeting accepted them; a refused one
      // leaves no authorization to renew.
      if (due) {
        s.authorization = a->record;
        s.lease_deadline = a->record.lease_deadline;
      }
    }
    if (!due) return base::make_unexpected(from_greeting(due.error()));
    if (auto r = queue_hellos(s, std::move(*due)); !r) return base::make_unexpected(r.error());
    // Hellos buffered until now were verified during the acceptance above, so the authorization
    // itself can be what completes the greeting.
    if (auto r = attach_peer_connection(s, greeted); !r) return base::make_unexpected(r.error());
    return false;
  }
  if (auto* r = std::get_if<C::RenewedAuthorization>(&command.kind)) {
    std::shared_ptr<transport::LanePath> path;
    {
      std::lock_guard lock(s.mu);
      // A renewal is measured against the stored record, so without a first authorization there is
      // nothing to compare it with.
      if (!s.authorization) return base::make_unexpected(TransportError::not_authorized("renewal before authorization"));
      if (!renewal_allowed(r->record, *s.authorization)) {
        return base::make_unexpected(TransportError::not_authorized("renewal"));
      }
      // The digest of the first PeerAuthorization bytes stays, here and in
      // the greeting: a renewal never changes it.
      const auto first_digest = s.authorization->authorization_sha256;
      s.authorization = r->record;
      s.authorization->authorization_sha256 = first_digest;
      s.lease_deadline = r->record.lease_deadline;
      path = s.path;
    }
    if (path && path->clear_lease_lapsed()) {
      base::log::info(kLog, "the lease was renewed; application data flows again",
                      {{"participant_id", s.participant_id}});
    }
    // The agent learns of the renewal over the link once it is greeted.
    if (s.role == SignalingRole::participant && greeted) {
      tv1::Packet p;
      p.set_authorization(std::move(r->signed_authorization));
      if (auto q = queue_binding_packet(s, p); !q) return base::make_unexpected(q.error());
    }
    return false;
  }
  return true;  // Close
}

// Neither field set means closed in an orderly way. failed without an error means that the stack
// failed or the peer closed, both already logged where they happened.
struct Ending {
  std::optional<TransportError> error;
  bool failed = false;
};

}  // namespace

base::Task<void> run_peer_connection(std::shared_ptr<PeerConnectionShared> shared,
                                     std::vector<PeerConnectionEvent> early_events,
                                     base::Receiver<PeerConnectionCommand> commands,
                                     base::Receiver<PeerConnectionEvent> events) {
  PeerConnectionShared& s = *shared;
  bool greeted = false;
  // While this is true the passed deadline is left out of the timer; otherwise the loop would wake
  // at once, again and again. A successful renewal resets it.
  bool lease_lapsed = false;
  const auto greeting_deadline = s.started + kGreetingTimeout;
  Ending end;

  auto event_outcome = [&](EventOutcome r) -> bool {
    if (!r) {
      end = {r.error(), true};
      return true;
    }
    if (*r) end = {std::nullopt, true};
    return *r;
  };

  ArrivedData arrived;
  bool done = false;
  // These arrived before the loop took over and are handled ahead of both queues. If one ends the
  // PeerConnection the loop is skipped, but the closing steps below still run.
  for (auto& e : early_events) {
    if (event_outcome(handle_peer_connection_event(s, std::move(e), greeted))) {
      done = true;
      break;
    }
  }
  early_events.clear();

  while (!done) {
    std::optional<base::Clock::time_point> lease;
    // Read anew each turn, because a first or renewed authorization may have set another deadline
    // since.
    if (!lease_lapsed) {
      std::lock_guard lock(s.mu);
      lease = s.lease_deadline;
    }
    std::optional<base::Clock::time_point> timer;
    if (!greeted) timer = greeting_deadline;
    // The earlier deadline wins: with the greeting due at 30 and the lease ending at 20 the timer
    // is 20. Once greeted and without a lease there is no timer at all.
    if (lease && (!timer || *lease < *timer)) timer = lease;

    std::size_t woke = 0;
    if (auto arm = ready_arm(timer, base::clock_of(s.executor), commands, events)) {
      woke = *arm;
    } else if (timer) {
      // The branches stand in the order of ready_arm's numbers, so the index is used directly.
      // They wait only for readiness and the item is taken later by try_recv.
      auto r = co_await base::race(base::RaceStart::random, base::sleep_until(*timer), commands.ready(), events.ready());
      woke = r.index();
    } else {
      auto r = co_await base::race(base::RaceStart::random, commands.ready(), events.ready());
      // Without the timer branch the indexes are 0 and 1; adding one gives 1 for commands and 2
      // for events again.
      woke = r.index() + 1;
    }

    if (woke == 0) {
      const auto now = base::clock_of(s.executor).now();
      // The timer does not say which deadline it stood for, so both are tested. If both have
      // passed, the greeting timeout decides and ends the PeerConnection.
      if (!greeted && now >= greeting_deadline) {
        end = {TransportError::protocol_violation("greeting timed out"), true};
        break;
      }
      if (lease && now >= *lease) {
        base::log::info(kLog, "the lease ran out; application data waits for a later one",
                        {{"participant_id", s.participant_id}});
        lease_lapsed = true;
        std::shared_ptr<transport::LanePath> path;
        {
          std::lock_guard lock(s.mu);
          path = s.path;
        }
        // A lapsed lease ends nothing; it only holds back application data. If no path exists yet,
        // attach_peer_connection makes the same check when it creates one.
        if (path) path->set_lease_lapsed();
      }
      continue;
    }
    if (woke == 1) {
      auto command = commands.try_recv();
      if (!command) {
        // Leaves end untouched, so this counts as closed and not as failed.
        if (command.error() == base::TryRecvError::closed) break;  // the table let go: closed
        continue;
      }
      // Noted now because the command is moved away in the next call.
      const bool renewal = std::holds_alternative<PeerConnectionCommand::RenewedAuthorization>(command->kind);
      auto r = run_command(s, std::move(*command), greeted);
      if (!r) {
        end = {r.error(), true};
        break;
      }
      if (*r) break;
      // Only after run_command accepted it; the next turn then picks up the new deadline.
      if (renewal) lease_lapsed = false;
      continue;
    }
    auto event = events.try_recv();
    if (!event) {
      if (event.error() == base::TryRecvError::closed) {
        // Unlike a closed command queue, the end of the events counts as a failure, since nothing
        // more would be learned from the stack.
        end = {TransportError::webrtc("events ended"), true};
        break;
      }
      continue;
    }
    // Events that queued behind this one are taken in the same turn, up to
    // kEventRun, so that the data among them reaches the connection together.
    for (std::size_t taken = 1;; ++taken) {
      if (event_outcome(handle_peer_connection_event(s, std::move(*event), greeted, &arrived))) {
        done = true;
        break;
      }
      // The count starts at 1 for the event already taken, so a turn handles at most kEventRun
      // events before commands and the timer get another look.
      if (taken == kEventRun) break;
      event = events.try_recv();
      if (!event) break;  // a closed queue is seen on the next turn
    }
    // Also runs after a failing event, so data decoded before it still reaches the connection.
    // Nothing gathered is left waiting when the loop sleeps again.
    arrived.hand_on(*s.connection);
  }

  if (end.error) {
    base::log::warn(kLog, "PeerConnection failed", {{"participant_id", s.participant_id}, {"error", end.error->text()}});
  }
  s.link->close();
  // A path was installed only if greeted is true. Giving its epoch tells the connection which path
  // is gone.
  if (greeted) {
    std::shared_ptr<transport::LanePath> path;
    {
      std::lock_guard lock(s.mu);
      path = s.path;
    }
    s.connection->path_lost(path->epoch());
  }
  // Sent last, after the link is closed and the path reported lost, so the receiver of Ended finds
  // both done.
  s.notify(PeerNotice::Ended{end.failed});
}

}  // namespace virtualdesktop::peer
