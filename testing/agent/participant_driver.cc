/*
 * Plays a participant and the service beside it against one agent. Each peer connection has two
 * tasks: the peer link, which does the greeting, and relay(), which carries descriptions,
 * authorizations and candidates between the link and the agent. They talk through channels: the
 * link's hooks feed signals to relay(), and relay() returns the agent's fingerprint and a verified
 * authorization as inputs. One more task per driver passes the transport connection's migration
 * steps through the agent. start() has to come first, since the other calls rely on connection_
 * and on the latest entry of peers_.
 */
#include "testing/agent/participant_driver.h"

#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/race.h"
#include "crypto/scoped_signing.h"
#include "norla/proto/session/session_helpers.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/trust/attestation.h"
#include "virtualdesktop/peer/trust/authorization.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"
#include "virtualdesktop/peer/trust/service_keys.h"
#include "virtualdesktop/peer/trust/service_trust.h"
#include "virtualdesktop/peer/trust/sha256.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/framing.h"

namespace norla::testing::agent {

namespace {

namespace transport = virtualdesktop::transport;
namespace session = norla::proto::session;
namespace peer = virtualdesktop::peer;
using E = PeerConnectionEvent;

constexpr std::string_view kServiceKeyId = "service-key-1";
constexpr std::string_view kIssuer = "https://service.test";
// The machine and session ids go into the participant record and both signed statements, and
// relay() verifies its own copy against them, so these places have to agree.
constexpr std::string_view kMachineId = "machine-1";
constexpr std::string_view kSessionId = "session-1";

base::Bytes bytes_of(std::span<const std::uint8_t> s) { return base::Bytes::copy_from(s); }

::google::protobuf::norla_pb::Timestamp timestamp_in(std::chrono::seconds from_now) {
  const auto t = std::chrono::system_clock::now() + from_now;
  // The cast drops the fraction of a second, so a stamp for the present moment is never ahead of
  // the clock it was read from.
  return {std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 0};
}

}  // namespace

// The agent's candidates, held back until the answer has been applied (the
// stack refuses candidates before the remote description).
class ParticipantDriver::Sink final : public norla_testing::AgentCandidateSink {
 public:
  explicit Sink(virtualdesktop::peer::NativePeerConnection native) : native_(std::move(native)) {}

  // The lock covers both the test of released_ and the hand-over. A candidate that arrives while
  // release() runs therefore either is in held_ before it is emptied or goes straight to the
  // native connection, and none is left behind.
  void add_candidate(const base::Uuid&, norla::v1::IceCandidate candidate) override {
    std::lock_guard lock(mu_);
    if (!released_) {
      held_.push_back(std::move(candidate));
      return;
    }
    (void)native_.add_remote_candidate(candidate.candidate, candidate.sdp_mid.value_or(""));
  }
  void candidates_complete(const base::Uuid&) override {}

  // relay() calls this right after setting the remote description. Held candidates go out in the
  // order they came, and later ones bypass held_. A second call finds the list empty and does
  // nothing.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (const auto& c : held_) (void)native_.add_remote_candidate(c.candidate, c.sdp_mid.value_or(""));
    held_.clear();
  }

 private:
  virtualdesktop::peer::NativePeerConnection native_;
  std::mutex mu_;
  bool released_ = false;
  std::vector<norla::v1::IceCandidate> held_;
};

// Builds the participant's authorization once and keeps its encoded form. participant() signs
// exactly these bytes and relay() hashes them, so the digest in the peer authorization matches
// what the agent was handed.
ParticipantDriver::ParticipantDriver(const base::Executor& executor,
                                     std::shared_ptr<virtualdesktop::peer::NativeStack> stack,
                                     std::shared_ptr<norla_testing::AgentLink> agent, DriverOptions options)
    : executor_(executor), stack_(std::move(stack)), agent_(std::move(agent)), options_(options) {
  ::marquen::norla::control::v1::Authorization a;
  a.issuer = std::string(kIssuer);
  a.machine_id = std::string(kMachineId);
  a.session_id = std::string(kSessionId);
  a.participant_id = options_.participant_id;
  a.user_id = "user-1";
  a.display_name = "Test User";
  a.client_name = "marquen-norla-desktop";
  // Under wrong_participant_key the statement names a fresh key nobody holds on to, while
  // participant() and the attestation go on using participant_key_.
  a.participant_public_key =
      bytes_of(options_.fault == DriverFault::wrong_participant_key ? crypto::Ed25519KeyPair::generate().public_key()
                                                                    : participant_key_->public_key());
  a.issued_at = timestamp_in(std::chrono::seconds(0));
  a.expires_at = timestamp_in(std::chrono::hours(1));
  participant_authorization_ = a.encode();
}

ParticipantDriver::~ParticipantDriver() {
  for (auto& p : peers_) p->native.close();
  // connection_ is still null if start() was never called.
  if (connection_) connection_->close(transport::TransportError::connection_closed());
}

// Puts together what the agent is told about the participant. The signature covers the
// authorization under its own scope, which differs from the scope relay() uses for peer
// authorizations, so one cannot stand in for the other.
norla_testing::AgentParticipant ParticipantDriver::participant() const {
  norla_testing::AgentParticipant participant;
  participant.session_id = std::string(kSessionId);
  participant.machine_id = std::string(kMachineId);
  participant.participant_id = static_cast<std::int64_t>(options_.participant_id);
  participant.participant_public_key = bytes_of(participant_key_->public_key());
  participant.participant_authorization.key_id = std::string(kServiceKeyId);
  participant.participant_authorization.message = participant_authorization_;
  auto signature =
      service_key_.sign(crypto::scoped_signing_message(peer::kAuthorizationScope, participant_authorization_));
  // One bit is flipped after signing, so the message and the key id stay as they were.
  if (options_.fault == DriverFault::bad_participant_authorization) signature[3] ^= 0x40;
  participant.participant_authorization.signature = bytes_of(signature);
  return participant;
}

// Lists the public half of the key that does the signing, under the same id the signed messages
// carry, which is how a signature is matched to its key.
norla_testing::ServiceKeySet ParticipantDriver::service_keys() const {
  norla_testing::ServiceKeySet keys;
  keys.issuer = std::string(kIssuer);
  keys.signing_keys.push_back(
      norla::v1::SigningKey{std::string(kServiceKeyId), base::encode_base64(service_key_.public_key())});
  return keys;
}

base::Result<void, std::string> ParticipantDriver::start() {
  auto [connection, events] = transport::Connection::create(
      executor_, transport::ConnectionSettings{transport::SessionChannelTypes::shared(), options_.participant_id,
                                               bytes_of(instance_), transport::kParticipantRole});
  // Has to be set before add_peer_connection(), which asks the connection for its expected epoch
  // and passes it to the peer link.
  connection_ = connection;
  events_ = base::spawn(executor_, run_events(connection, std::move(events), agent_,
                                              static_cast<std::int64_t>(options_.participant_id), steps_));
  return add_peer_connection();
}

// Creates a native connection in the offering role and starts its two tasks. If the native layer
// fails, the error is returned before peers_ is touched, so the earlier peer connections stay as
// they were.
base::Result<void, std::string> ParticipantDriver::add_peer_connection() {
  virtualdesktop::peer::NativePeerConnector connector(stack_);
  auto parts = connector.create(executor_, true, {});
  if (!parts) return base::make_unexpected(parts.error().text);
  auto p = std::make_unique<Peer>(base::Uuid(random_array<16>()), parts->connection);
  p->sink = std::make_shared<Sink>(parts->connection);

  // The instance id is the same for every peer connection of this driver, whereas the epoch is
  // asked of the transport connection anew each time.
  GreetingState greeting(peer::SignalingRole::participant, p->pcid.bytes(), options_.participant_id,
                         bytes_of(instance_), connection_->expected_path_epoch(), random_array<32>(),
                         options_.machine_key);

  // The hooks are plain functions that cannot wait, so they push with send_now into unbounded
  // channels.
  auto [signals_tx, signals_rx] = base::unbounded<E>();
  auto [inputs_tx, inputs_rx] = base::unbounded<PeerInput>();
  auto [greeted_tx, greeted_rx] = base::reply_channel<base::Unit>();
  p->greeted = std::move(greeted_rx);
  p->inputs = std::move(inputs_tx);

  PeerHooks hooks;
  hooks.on_signal = [signals = std::move(signals_tx)](const E& e) mutable { (void)signals.send_now(E(e)); };
  // Signs a statement that ties this peer connection, participant and role to the local DTLS
  // certificate. The closure has its own copies and a shared key, so it needs neither the driver
  // nor the Peer to be alive.
  hooks.attest = [key = participant_key_, pcid = p->pcid.bytes(), participant_id = options_.participant_id](
                     const DtlsFingerprint& fp) -> base::Result<Attestation, GreetingError> {
    auto message = peer::attestation_signing_message(pcid, participant_id, peer::PeerRole::participant, fp);
    if (!message) return base::make_unexpected(message.error());
    return Attestation{key->public_key(), key->sign(*message)};
  };
  // Once this function returns, only the hook still refers to the sender. When the runner goes
  // away with its hooks, the reply channel closes without a value, which wait_greeted() takes as
  // the end of the link.
  auto greeted = std::make_shared<base::ReplySender<base::Unit>>(std::move(greeted_tx));
  hooks.on_greeted = [greeted](std::uint64_t) { greeted->send(base::Unit{}); };

  p->task = base::spawn(executor_, run_peer_link(PeerLink{parts->connection, std::move(parts->events),
                                                          std::move(inputs_rx), std::move(greeting), connection_},
                                                 std::move(hooks)));
  // relay() keeps a reference to the Peer. That holds because the Peer sits on the heap behind a
  // unique_ptr: neither the move into peers_ nor later growth of the vector changes its address.
  p->relay = base::spawn(executor_, relay(*p, std::move(signals_rx)));
  peers_.push_back(std::move(p));
  return {};
}

// Carries each prepare or commit step to the agent and its answer back. It is static and takes its
// arguments by value, so the task does not depend on the driver object.
base::Task<void> ParticipantDriver::run_events(std::weak_ptr<transport::Connection> weak,
                                               base::Receiver<transport::ConnectionEvent> events,
                                               std::shared_ptr<norla_testing::AgentLink> agent,
                                               std::int64_t participant_id,
                                               std::shared_ptr<std::atomic<std::size_t>> steps) {
  while (auto event = co_await events.recv()) {
    auto* step = std::get_if<transport::ContinuityStep>(&*event);
    if (!step) continue;  // channels the agent opens are refused as they go
    const bool prepare = step->kind == transport::ContinuityStepKind::prepare;
    if (!prepare && step->kind != transport::ContinuityStepKind::commit) continue;
    // As the participant does: the step's checkpoint to the service, the
    // agent's checkpoint from the answer back to the connection.
    auto answer = co_await agent->migrate(norla_testing::AgentMigrationStep{
        std::string(kSessionId), participant_id,
        prepare ? norla_testing::MigrationPhase::prepare : norla_testing::MigrationPhase::commit,
        step->checkpoint.encode()});
    // The connection is locked only after the agent has answered, so a slow agent does not keep it
    // alive; if it is gone by then, there is nobody to give the answer to.
    auto connection = weak.lock();
    if (!connection) co_return;
    if (!answer) {
      connection->close(transport::TransportError::protocol_violation("migration"));
      // The loop goes on after closing, so events still get read until the channel ends.
      continue;
    }
    auto checkpoint = tv1::Checkpoint::decode(*answer);
    if (!checkpoint) {
      connection->close(transport::TransportError::protocol_violation("migration"));
      continue;
    }
    // Counted only once the agent's checkpoint has decoded. A migration that goes through both
    // prepare and commit adds 2.
    steps->fetch_add(1);
    connection->apply_migration_step(transport::ContinuityStep{
        prepare ? transport::ContinuityStepKind::prepared : transport::ContinuityStepKind::committed,
        std::move(*checkpoint)});
  }
}

// The service's part for one peer connection, in a fixed order: offer, answer, fingerprint to the
// link, authorization to the agent, the participant's own check, then candidates. Each failure
// except a refused authorization ends the task at that point.
base::Task<void> ParticipantDriver::relay(Peer& p, base::Receiver<E> signals) {
  // Only records the text for wait_greeted(); the peer link is not stopped. A later failure
  // replaces an earlier text.
  auto fail = [&p](const std::string& text) { *p.agent_error = text; };

  std::optional<std::string> offer;
  std::vector<E> early;
  while (!offer) {
    auto e = co_await signals.recv();
    if (!e) co_return;
    if (auto* d = std::get_if<E::LocalDescription>(&e->kind)) {
      offer = d->sdp;
    } else {
      // Candidates gathered before the offer is seen wait here, because the agent has to get the
      // offer first.
      early.push_back(std::move(*e));
    }
  }
  auto offer_fp = virtualdesktop::peer::sdp_fingerprint(*offer);
  if (!offer_fp) co_return fail("offer fingerprint");

  const auto participant = this->participant();
  const auto keys = service_keys();
  auto answer = co_await agent_->answer_offer(norla_testing::AgentOffer{participant, p.pcid, *offer, keys}, p.sink);
  if (!answer) co_return fail(answer.error().text);
  (void)p.native.set_remote_description(*answer, false);
  // Has to follow set_remote_description() above. The agent may already have delivered candidates
  // to the sink while it was working on its answer.
  p.sink->release();
  auto answer_fp = virtualdesktop::peer::sdp_fingerprint(*answer);
  if (!answer_fp) co_return fail("answer fingerprint");
  (void)p.inputs.send_now(RemoteFingerprint{*answer_fp});

  // The service's statement about this peer connection, naming both
  // certificates as the descriptions name them.
  tv1::PeerAuthorization authorization;
  authorization.issuer = keys.issuer;
  authorization.machine_id = participant.machine_id;
  authorization.session_id = participant.session_id;
  authorization.participant_id = options_.participant_id;
  authorization.peer_connection_id = bytes_of(p.pcid.bytes());
  // The fault changes a copy, so offer_fp stays correct for the participant's own check further
  // down.
  auto participant_fp = *offer_fp;
  if (options_.fault == DriverFault::wrong_participant_fingerprint) participant_fp[5] ^= 0x20;
  authorization.participant_fingerprint_sha256 = bytes_of(participant_fp);
  authorization.agent_fingerprint_sha256 = bytes_of(*answer_fp);
  const auto participant_digest = peer::sha256(participant_authorization_);
  authorization.participant_authorization_sha256 = bytes_of(participant_digest);
  authorization.issued_at = timestamp_in(std::chrono::seconds(0));
  authorization.expires_at = timestamp_in(std::chrono::hours(1));
  // The lease is far shorter than the hour the authorization runs, and relay() issues it just
  // once, without renewing it.
  authorization.lease_expires_at = timestamp_in(std::chrono::seconds(30));
  auto sign = [this](const base::Bytes& encoded) {
    return norla::v1::SignedMessage{
        std::string(kServiceKeyId), encoded,
        bytes_of(service_key_.sign(crypto::scoped_signing_message(peer::kPeerAuthorizationScope, encoded)))};
  };
  auto signed_authorization = sign(authorization.encode());
  // Bytes are altered through a vector copy. The participant's own copy is signed again later, so
  // this fault reaches the agent alone.
  if (options_.fault == DriverFault::bad_service_signature) {
    auto sig = signed_authorization.signature.to_vector();
    sig[0] ^= 1;
    signed_authorization.signature = base::Bytes::from_vector(std::move(sig));
  }
  auto authorized =
      co_await agent_->authorize(norla_testing::AgentAuthorization{participant, p.pcid, signed_authorization, keys});
  // A refusal is noted but does not end the task: the participant's side still gets its
  // authorization, so the outcome shows how the link fares with an agent that said no.
  if (!authorized) fail(authorized.error().text);
  // The participant checks its own copy as the peer link does; the agent was
  // handed the (possibly misleading) one above.
  authorization.participant_fingerprint_sha256 = bytes_of(*offer_fp);
  const auto own = sign(authorization.encode());
  auto decoded = peer::collect_signing_keys(keys.signing_keys);
  if (!decoded) co_return fail("service keys");
  // Trust is built from the same key list the agent was given, so both ends judge the service's
  // signature by the same key.
  peer::ServiceTrust trust(keys.issuer,
                           std::make_shared<peer::ServiceKeysSlot>(peer::build_service_keys(keys.issuer, *decoded)),
                           std::make_shared<peer::ServiceClock>(base::shared_clock_of(executor_)));
  // The expected scope comes from values the driver holds itself. The decoded statement has to
  // match the machine, session, peer connection, participant and digest of the participant's
  // authorization.
  auto verified = peer::verify_peer_authorization(
      tv1::SignedPeerAuthorization{own.key_id, own.message, own.signature}, trust,
      peer::PeerAuthorizationScope{participant.machine_id, participant.session_id, p.pcid.bytes(),
                                   options_.participant_id, participant_digest},
      trust.service_now(), base::clock_of(executor_).now());
  // The prefix tells this local failure apart from texts that came from the agent.
  if (!verified) co_return fail("participant: " + verified.error().text());
  (void)p.inputs.send_now(PeerInput(*verified));

  // Passes on candidates and the notice that they are complete; other events are ignored. An empty
  // media id is sent as an absent sdp_mid rather than an empty string.
  auto forward = [&](const E& e) -> base::Task<void> {
    if (auto* c = std::get_if<E::CandidateGathered>(&e.kind)) {
      norla::v1::IceCandidate candidate{c->candidate, std::nullopt};
      if (!c->media_id.empty()) candidate.sdp_mid = c->media_id;
      (void)co_await agent_->add_participant_candidate(p.pcid, candidate);
    } else if (std::holds_alternative<E::CandidatesGathered>(e.kind)) {
      (void)co_await agent_->participant_candidates_complete(p.pcid);
    }
  };
  // The early ones go first, then those that queued up in `signals` during the calls above, so the
  // agent sees them in the order they were gathered.
  for (const auto& e : early) co_await forward(e);
  while (auto e = co_await signals.recv()) co_await forward(*e);
}

// Needs at least one peer connection, since it reads peers_.back(). If the limit passes first,
// greeted stays false and end stays empty.
base::Task<DriverOutcome> ParticipantDriver::wait_greeted(std::chrono::milliseconds limit) {
  DriverOutcome out;
  auto& p = *peers_.back();
  // The greeted reply and the end of the task are raced because a link that fails never sends the
  // reply.
  auto result = co_await base::timeout(limit, base::race(p.greeted.recv(), p.task.join()));
  if (result) {
    if (result->index() == 0 && std::get<0>(*result)) {
      out.greeted = true;
    } else if (result->index() == 1) {
      auto& joined = std::get<1>(*result);
      if (joined) out.end = std::move(*joined);
    } else {
      // The runner dropped the greeted reply: it has ended.
      auto joined = co_await p.task.join();
      if (joined) out.end = std::move(*joined);
    }
  }
  // Read last and in each case, so a refusal by the agent shows up even after a timeout or a
  // completed greeting.
  out.agent_error = *p.agent_error;
  co_return out;
}

// The views in `types` have to stay valid until the hello has been encoded, as the span does not
// own them. Any failure returns its text and lets go of the channel; on success the channel moves
// to the caller together with the ServerHello.
base::Task<base::Result<std::shared_ptr<SessionStart>, std::string>> ParticipantDriver::start_session(
    std::span<const std::string_view> types) {
  auto channel = connection_->open_channel(session::kSessionChannelType);
  if (!channel) co_return base::make_unexpected(channel.error().text());
  // The frame is encoded against the peer's message limit, so a hello that is too large is
  // reported here instead of being written.
  auto max = channel->sender().max_message_size();
  if (!max) co_return base::make_unexpected(max.error().text());
  auto frame = transport::encode_frame(session::make_client_hello(types), *max);
  if (!frame) co_return base::make_unexpected(std::string("message too big"));
  if (auto w = co_await channel->write_frame(std::move(*frame)); !w) co_return base::make_unexpected(w.error().text());
  auto first = co_await channel->receive_message();
  if (!first) co_return base::make_unexpected(first.error().text());
  auto hello = session::check_first_frame(*first);
  if (!hello) co_return base::make_unexpected(hello.error().report_text());
  co_return std::make_shared<SessionStart>(SessionStart{std::move(*channel), std::move(*hello)});
}

}  // namespace norla::testing::agent
