/*
 * Plays the answering end of peer connections for tests. An offer passes through answer_offer,
 * which checks the participant's authorization, finds or makes the participant's transport
 * connection, and starts a runner for the new peer connection; authorize later feeds that runner
 * the verified statement that its greeting is bound to. Two maps guarded by mu_ hold the state,
 * one entry per peer connection and one per participant, so several peer connections can share one
 * transport connection and migrate can move it between them. Runners and sessions hand their
 * results to a queue of reports. Once stopped, the agent takes no new offers.
 */
#include "testing/agent/agent.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/oneshot.h"
#include "base/race.h"
#include "norla/proto/session/session_helpers.h"
#include "testing/agent/random_bytes.h"
#include "testing/agent/silent_sockets.h"
#include "testing/agent/terminal_agent.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/trust/attestation.h"
#include "virtualdesktop/peer/trust/authorization.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"
#include "virtualdesktop/peer/trust/service_keys.h"
#include "virtualdesktop/peer/trust/service_trust.h"
#include "virtualdesktop/peer/trust/sha256.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace {

namespace peer = virtualdesktop::peer;
namespace transport = virtualdesktop::transport;
using norla_testing::AgentError;
using peer::PeerConnectionId;
using E = PeerConnectionEvent;

constexpr std::string_view kLog = "norla_testing::agent";
// How long the agent waits for its own answer, and for the connection's
// reply to a migration step.
constexpr auto kAnswerLimit = std::chrono::seconds(20);
// Counted separately for the wait on the greeted epoch and for each reply that migrate reads, so
// one migration step can take longer than this in total.
constexpr auto kStepLimit = std::chrono::seconds(5);
// How long a stopping agent's Close messages have to go out.
constexpr auto kCloseLimit = std::chrono::seconds(1);

AgentError error(std::string text) { return AgentError{std::move(text)}; }

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const base::Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Signs the agent's attestation with at most one part of it wrong. Faults not tested for here give
// a correct attestation, and shape_with_fault may act on them later.
base::Result<Attestation, GreetingError> attest_with_fault(const crypto::Ed25519KeyPair& key, GreetingFault fault,
                                                           const PeerConnectionId& pcid, std::uint64_t participant_id,
                                                           DtlsFingerprint fingerprint) {
  // Kept at function scope because `signer` may refer into it until the signature is made.
  std::optional<crypto::Ed25519KeyPair> other;
  if (fault == GreetingFault::wrong_key) other.emplace(crypto::Ed25519KeyPair::generate());
  const auto& signer = other ? *other : key;
  // Changed before signing, so the signature is valid but covers a fingerprint whose first byte is
  // inverted. The parameter is a copy, so the caller's fingerprint stays as it was.
  if (fault == GreetingFault::wrong_fingerprint) fingerprint[0] ^= 0xff;
  auto message = peer::attestation_signing_message(pcid, participant_id, peer::PeerRole::agent, fingerprint);
  if (!message) return base::make_unexpected(message.error());
  Attestation attestation{signer.public_key(), signer.sign(*message)};
  // Changed after signing: key and message are right, and a single flipped bit of the signature is
  // the only thing wrong.
  if (fault == GreetingFault::wrong_attestation) attestation.signature[10] ^= 0x01;
  return attestation;
}

// Inverts the first byte and keeps the length, so a digest still looks like a digest but has
// another value. Empty input comes back empty.
base::Bytes flipped(const base::Bytes& b) {
  auto v = b.to_vector();
  if (!v.empty()) v[0] ^= 0xff;
  return base::Bytes::from_vector(std::move(v));
}

// Applies one fault to a batch of outgoing Hellos. A Hello with a non-empty response counts as an
// answer, one without as a greeting; faults not listed in the switch leave the batch unchanged.
Hellos shape_with_fault(GreetingFault fault, Hellos hellos) {
  Hellos out;
  for (auto& h : hellos) {
    const bool answer = !h.response.empty();
    switch (fault) {
      case GreetingFault::never_greet:
        // This continues the for loop, not the switch, so the Hello is dropped instead of reaching
        // the push_back below.
        continue;
      case GreetingFault::never_answer:
        if (answer) continue;
        break;
      case GreetingFault::wrong_participant:
        h.participant_id += 1;
        break;
      case GreetingFault::wrong_epoch:
        h.epoch += 1;
        break;
      case GreetingFault::wrong_authorization:
        h.authorization_sha256 = flipped(h.authorization_sha256);
        break;
      case GreetingFault::short_challenge:
        h.challenge = h.challenge.slice(0, 31);
        break;
      case GreetingFault::zero_limits:
        h.max_message_size = 0;
        break;
      case GreetingFault::second_greeting:
        // The copy goes out here and the original after the switch, so the same greeting appears
        // twice in a row while an answer still appears once.
        if (!answer) out.push_back(h);
        break;
      case GreetingFault::bad_answer:
        // The answer is still present, but it repeats this Hello's own challenge in place of the
        // computed response.
        if (answer) h.response = h.challenge;
        break;
      default:
        break;
    }
    out.push_back(std::move(h));
  }
  return out;
}

// The trust a verifier of the service's signatures needs, from the keys the
// service lists; the agent runs on the service's own clock.
base::Result<peer::ServiceTrust, AgentError> trust_of(const norla_testing::ServiceKeySet& keys,
                                                      std::shared_ptr<base::Clock> clock) {
  // Built anew on every call, so each offer or authorization is checked against the keys that came
  // with it. Keys that do not decode end the call with their error text.
  auto decoded = peer::collect_signing_keys(keys.signing_keys);
  if (!decoded) return base::make_unexpected(error(std::string(decoded.error().text)));
  return peer::ServiceTrust(keys.issuer,
                            std::make_shared<peer::ServiceKeysSlot>(peer::build_service_keys(keys.issuer, *decoded)),
                            std::make_shared<peer::ServiceClock>(std::move(clock)));
}

}  // namespace

// Construction takes two steps because the callback given to the desktop needs a weak_ptr to the
// agent, which exists only once make_shared has returned.
std::shared_ptr<Agent> Agent::create(const base::Executor& executor,
                                     std::shared_ptr<virtualdesktop::peer::NativeStack> stack, AgentOptions options) {
  auto agent = std::make_shared<Agent>(PassKey{}, executor, std::move(stack), std::move(options));
  if (agent->desktop_) {
    // Files a participant offers are received on its own connection.
    agent->desktop_->set_file_receivers(
        [weak = std::weak_ptr<Agent>(agent)](const std::shared_ptr<transport::Connection>& from)
            -> std::shared_ptr<FileTransferAgent> {
          // The agent owns the desktop, so a strong pointer in the desktop's callback would keep
          // both alive forever. Once the agent is gone, the lookup gives null.
          auto self = weak.lock();
          if (!self) return nullptr;
          std::lock_guard lock(self->mu_);
          // The map is keyed by participant id, so finding an entry by its connection means
          // walking through it. An ended participant is no longer in it and gives null.
          for (const auto& [id, p] : self->participants_) {
            if (p.connection == from) return p.files;
          }
          return nullptr;
        });
  }
  return agent;
}

// The key comes from a seed, so the same options give the same machine key on every run. The later
// initializers read options_ because the parameter has been moved from; options_ must therefore
// stay declared before those members in the class.
Agent::Agent(PassKey, const base::Executor& executor, std::shared_ptr<virtualdesktop::peer::NativeStack> stack,
             AgentOptions options)
    : executor_(executor),
      stack_(std::move(stack)),
      options_(std::move(options)),
      machine_key_(std::make_shared<const crypto::Ed25519KeyPair>(
          crypto::Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(options_.machine_key_seed)))),
      desktop_(options_.desktop ? Desktop::create(executor, *options_.desktop) : nullptr),
      port_forward_(options_.port_forward ? PortForwardAgent::create(executor, *options_.port_forward) : nullptr) {
  // Unbounded, so that hooks and callbacks, which cannot wait, can report with send_now. Each
  // runner gets its own copy of the sender.
  auto [tx, rx] = base::unbounded<AgentReport>();
  reports_tx_ = std::move(tx);
  reports_rx_ = std::move(rx);
}

Agent::~Agent() { stop(); }

// Null for an unknown participant, and also when the agent has no desktop, since connection_for
// creates the file agent only with one.
std::shared_ptr<FileTransferAgent> Agent::files(std::uint64_t participant_id) {
  std::lock_guard lock(mu_);
  auto it = participants_.find(participant_id);
  return it == participants_.end() ? nullptr : it->second.files;
}

// Latest means the highest participant id, the last key of the ordered map, not the last to join:
// if 7 joins and then 3, this gives the file agent of 7.
std::shared_ptr<FileTransferAgent> Agent::latest_files() {
  std::lock_guard lock(mu_);
  return participants_.empty() ? nullptr : participants_.rbegin()->second.files;
}

// Adds to the configured behaviour every desktop channel type that nothing here serves, so that
// sessions know what to withhold. Without a desktop the configured behaviour is returned
// unchanged.
SessionBehaviour Agent::session_behaviour() const {
  SessionBehaviour behaviour = options_.session;
  if (!desktop_) return behaviour;
  // options_.desktop can be dereferenced because desktop_ is created only when that option is set.
  const auto served = Desktop::channel_types(options_.desktop->tray);
  const auto forwarded = port_forward_ ? PortForwardAgent::channel_types() : std::span<const std::string_view>();
  const bool agent_type_served = options_.ssh_agent.has_value();
  for (auto type : norla::proto::session::desktop_channel_types()) {
    const bool agent_type = type == "marquen.norla.sshagent.v1" || type == "marquen.norla.sshagent.v1.connection";
    // These tests mirror the dispatch in run_connection_events: a type newly served there must be
    // added here too, or it is withheld although it would be accepted. The session type itself is
    // not withheld, and the two SSH agent types depend on options_.ssh_agent.
    if (type != norla::proto::session::kSessionChannelType && !FileTransferAgent::serves(type) &&
        std::find(served.begin(), served.end(), type) == served.end() &&
        std::find(forwarded.begin(), forwarded.end(), type) == forwarded.end() && !(agent_type && agent_type_served)) {
      behaviour.withheld_types.emplace_back(type);
    }
  }
  return behaviour;
}

// The caller must hold mu_, as participants_ is read and changed here. A participant that already
// has an entry gets its existing connection back, which lets a second peer connection take over
// from the first.
std::shared_ptr<transport::Connection> Agent::connection_for(std::uint64_t participant_id) {
  auto it = participants_.find(participant_id);
  if (it != participants_.end()) return it->second.connection;
  // The instance id is drawn once per connection, so all peer connections of one participant greet
  // with the same id, while a participant that ended and came back gets a new one.
  const auto instance = random_array<16>();
  auto [connection, events] = transport::Connection::create(
      executor_, transport::ConnectionSettings{transport::SessionChannelTypes::shared(), participant_id,
                                               base::Bytes::copy_from(std::span<const std::uint8_t>(instance)),
                                               transport::kAnsweringRole});
  // Carries the connection's replies from run_connection_events, which reads all of its events, to
  // migrate, which waits for them.
  auto [steps_tx, steps_rx] = base::unbounded<transport::ContinuityStep>();
  ParticipantEntry entry;
  entry.connection = connection;
  entry.steps = std::make_shared<base::Receiver<transport::ContinuityStep>>(std::move(steps_rx));
  // Starts at 0, so a migration step for epoch 1 or later waits until a greeting has raised it.
  entry.installed_epoch = std::make_shared<base::WatchSender<std::uint64_t>>(0);
  if (desktop_) {
    entry.files = FileTransferAgent::create(executor_, connection, [desktop = desktop_] { return desktop->offered_files(); });
  }
  // Spawned after the entry's other fields are set, since the runner takes copies of them. It
  // shares `sessions` with the entry, which is how shut_down finds the open sessions, and it holds
  // the connection only weakly.
  entry.events = base::spawn(executor_, run_connection_events(std::move(events), participant_id, session_behaviour(),
                                                              desktop_, port_forward_, options_.ssh_agent, connection,
                                                              entry.files, entry.sessions, std::move(steps_tx),
                                                              reports_tx_));
  participants_.emplace(participant_id, std::move(entry));
  return connection;
}

base::Task<base::Result<std::string, AgentError>> Agent::answer_offer(
    const norla_testing::AgentOffer& offer, std::shared_ptr<norla_testing::AgentCandidateSink> sink) {
  const base::Uuid pcid = offer.peer_connection_id;
  const auto& participant = offer.participant;
  // Checked while the id is still signed: the cast below would turn -1 into 2^64 - 1, which looks
  // like a valid id.
  if (participant.participant_id <= 0) co_return base::make_unexpected(error("participant id"));
  auto offer_fingerprint = virtualdesktop::peer::sdp_fingerprint(offer.offer_sdp);
  if (!offer_fingerprint) {
    co_return base::make_unexpected(error("offer: " + std::string(offer_fingerprint.error().text)));
  }
  const auto participant_id = static_cast<std::uint64_t>(participant.participant_id);
  // The participant's Hello must be attested with the key that the
  // service's authorization of the participant names.
  auto trust = trust_of(offer.service_keys, base::shared_clock_of(executor_));
  if (!trust) co_return base::make_unexpected(trust.error());
  // Verified before anything is created, so a refused participant leaves no entry behind.
  auto participant_authorization = peer::verify_authorization(
      participant.participant_authorization, *trust->keys().current(),
      peer::ExpectedAuthorization{participant_id, participant.machine_id, participant.session_id},
      trust->service_now());
  if (!participant_authorization) {
    co_return base::make_unexpected(error("participant authorization: " + participant_authorization.error().text()));
  }
  const auto participant_key = participant_authorization->participant_key();

  auto [answer_tx, answer_rx] = base::reply_channel<std::string>();
  {
    // Held from the duplicate check to the insertion, so two offers with the same id cannot both
    // pass. Nothing in this block may co_await, as the lock would stay held across the suspension.
    std::lock_guard lock(mu_);
    // stop() sets the flag and empties the maps under this same lock, so no entry can be added
    // after they were emptied.
    if (stopped_) co_return base::make_unexpected(error("the agent stopped"));
    if (peers_.contains(pcid)) co_return base::make_unexpected(error("peer connection exists"));
    // The participant's entry stays even if a step below fails, and its next offer uses the same
    // connection.
    auto connection = connection_for(participant_id);
    auto installed_epoch = participants_.at(participant_id).installed_epoch;
    virtualdesktop::peer::NativePeerConnector connector(stack_);
    auto parts = connector.create(executor_, false, options_.rtc);
    if (!parts) co_return base::make_unexpected(error(parts.error().text));
    if (!parts->connection.set_remote_description(offer.offer_sdp, true)) {
      co_return base::make_unexpected(error("peer connection closed"));
    }

    GreetingState greeting(peer::SignalingRole::agent, pcid.bytes(), participant_id, connection->instance_id(),
                           std::nullopt, random_array<32>(), participant_key);

    // The offer's fingerprint is queued before the runner starts, so it is the first input read.
    // The verified authorization follows later through the same queue, sent by authorize.
    auto [inputs_tx, inputs_rx] = base::unbounded<PeerInput>();
    (void)inputs_tx.send_now(RemoteFingerprint{*offer_fingerprint});

    PeerHooks hooks;
    // Shared, so that copies of the hook all refer to the one reply sender.
    auto answer = std::make_shared<base::ReplySender<std::string>>(std::move(answer_tx));
    // None of the hooks captures the agent: they hold copies or shared parts of its state, so a
    // runner that outlives the agent touches nothing that has been destroyed.
    hooks.on_signal = [answer, sink, pcid, ports = local_ports_](const E& e) {
      if (auto* d = std::get_if<E::LocalDescription>(&e.kind)) {
        answer->send(d->sdp);
      } else if (auto* c = std::get_if<E::CandidateGathered>(&e.kind)) {
        // Ports are remembered for crash(), which has to find the agent's own sockets. A candidate
        // without a UDP port is still passed on to the sink.
        if (auto port = candidate_udp_port(c->candidate)) {
          std::lock_guard lock(ports->mu);
          ports->ports.insert(*port);
        }
        norla::v1::IceCandidate candidate{c->candidate, std::nullopt};
        if (!c->media_id.empty()) candidate.sdp_mid = c->media_id;
        sink->add_candidate(pcid, std::move(candidate));
      } else if (std::holds_alternative<E::CandidatesGathered>(e.kind)) {
        sink->candidates_complete(pcid);
      }
    };
    hooks.attest = [key = machine_key_, fault = options_.greeting_fault, pcid = pcid.bytes(), participant_id](
                       const DtlsFingerprint& fp) { return attest_with_fault(*key, fault, pcid, participant_id, fp); };
    hooks.shape_hellos = [fault = options_.greeting_fault](Hellos h) { return shape_with_fault(fault, std::move(h)); };
    hooks.on_greeted = [reports = reports_tx_, pcid, installed_epoch](std::uint64_t epoch) mutable {
      // Taking the maximum keeps a late greeting from moving the epoch back: at 3, an older peer
      // connection that greets with 2 leaves it at 3.
      installed_epoch->modify([epoch](std::uint64_t& e) { e = std::max(e, epoch); });
      (void)reports.send_now(GreetedReport{pcid});
    };

    auto task = base::spawn(executor_, run_peer(PeerLink{parts->connection, std::move(parts->events),
                                                         std::move(inputs_rx), std::move(greeting), connection},
                                                std::move(hooks), pcid, reports_tx_));
    // The runner and the entry both hold the native connection: the runner to greet over it, the
    // entry to add candidates and to close it. The answer's fingerprint is not known yet and is
    // filled in below.
    peers_.emplace(pcid, PeerEntry{participant_id, parts->connection, std::move(inputs_tx), *offer_fingerprint,
                                   std::nullopt, false, std::move(task)});
  }

  // Awaited without mu_, so other calls can go on in the meantime.
  auto sdp = co_await base::timeout(kAnswerLimit, answer_rx.recv());
  // The first test is for the time limit, the second for a sender that went away without giving an
  // answer.
  if (!sdp || !*sdp) {
    co_await close_peer_connection(pcid);
    co_return base::make_unexpected(error("no answer was made"));
  }
  auto answer_fingerprint = virtualdesktop::peer::sdp_fingerprint(**sdp);
  {
    std::lock_guard lock(mu_);
    // Looked up again because the entry may have been removed during the wait, by stop() or
    // participant_ended for instance.
    auto it = peers_.find(pcid);
    if (it == peers_.end()) co_return base::make_unexpected(error("peer connection closed"));
    // If the answer's fingerprint cannot be read it stays unset, and authorize then refuses the
    // peer connection.
    if (answer_fingerprint) it->second.answer_fingerprint = *answer_fingerprint;
  }
  co_return std::move(**sdp);
}

// Checks a statement about one peer connection and passes the first valid one to its runner. The
// check itself runs without the lock; the entry is looked up only afterwards and may be gone by
// then.
base::Task<base::Result<base::Unit, AgentError>> Agent::authorize(
    const norla_testing::AgentAuthorization& authorization) {
  const auto& participant = authorization.participant;
  const auto& pcid = authorization.peer_connection_id;
  if (participant.participant_id <= 0) co_return base::make_unexpected(error("participant id"));
  auto clock = base::shared_clock_of(executor_);
  auto trust = trust_of(authorization.service_keys, clock);
  if (!trust) co_return base::make_unexpected(trust.error());
  // The digest puts the participant's own authorization into the scope that the peer statement is
  // checked against.
  const auto participant_digest = peer::sha256(participant.participant_authorization.message);
  const peer::PeerAuthorizationScope scope{participant.machine_id, participant.session_id, pcid.bytes(),
                                           static_cast<std::uint64_t>(participant.participant_id), participant_digest};
  const auto& m = authorization.peer_authorization;
  auto verified = peer::verify_peer_authorization(tv1::SignedPeerAuthorization{m.key_id, m.message, m.signature},
                                                  *trust, scope, trust->service_now(), clock->now());
  if (!verified) {
    // A peer connection whose first statement fails its check never greets.
    bool unauthorized = false;
    {
      std::lock_guard lock(mu_);
      auto it = peers_.find(pcid);
      unauthorized = it != peers_.end() && !it->second.authorized;
    }
    // close_peer_connection takes mu_ itself, so the result is carried out of the locked block
    // first. A failed renewal only returns its error and leaves an authorized peer connection
    // open.
    if (unauthorized) co_await close_peer_connection(pcid);
    co_return base::make_unexpected(error(verified.error().text()));
  }

  std::lock_guard lock(mu_);
  auto it = peers_.find(pcid);
  if (it == peers_.end()) co_return base::make_unexpected(error("unknown peer connection"));
  auto& entry = it->second;
  // A statement that verifies but names another participant than the entry's is refused, and the
  // peer connection stays open.
  if (entry.participant_id != scope.participant_id) co_return base::make_unexpected(error("authorization scope"));
  // Both certificates must be the ones the descriptions name; a statement
  // about other certificates ends the peer connection.
  if (verified->participant_fingerprint_sha256 != entry.offer_fingerprint || !entry.answer_fingerprint ||
      verified->agent_fingerprint_sha256 != *entry.answer_fingerprint) {
    // Closed in place instead of through close_peer_connection, because mu_ is already held here.
    entry.native.close();
    entry.task.detach();
    peers_.erase(it);
    co_return base::make_unexpected(error("fingerprint"));
  }
  // Renewals only extend the lease; the greeting is bound to the first.
  if (!entry.authorized) {
    entry.authorized = true;
    (void)entry.inputs.send_now(PeerInput(*verified));
  }
  co_return base::Unit{};
}

base::Task<base::Result<base::Unit, AgentError>> Agent::add_participant_candidate(
    const base::Uuid& peer_connection_id, const norla::v1::IceCandidate& candidate) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer_connection_id);
  if (it == peers_.end()) co_return base::make_unexpected(error("unknown peer connection"));
  // A candidate without a media id is passed on with an empty one, the reverse of on_signal, which
  // leaves out an empty id.
  if (!it->second.native.add_remote_candidate(candidate.candidate, candidate.sdp_mid.value_or(""))) {
    co_return base::make_unexpected(error("peer connection closed"));
  }
  co_return base::Unit{};
}

base::Task<base::Result<base::Unit, AgentError>> Agent::participant_candidates_complete(
    const base::Uuid& peer_connection_id) {
  // The native layer takes no end-of-candidates mark; gathering on the
  // participant's side simply ends.
  std::lock_guard lock(mu_);
  // The id is still checked, so that a call for an unknown peer connection fails as the other
  // calls do.
  if (!peers_.contains(peer_connection_id)) co_return base::make_unexpected(error("unknown peer connection"));
  co_return base::Unit{};
}

// Passes one prepare or commit step to the participant's connection and returns the encoded
// checkpoint of its matching reply.
base::Task<base::Result<base::Bytes, AgentError>> Agent::migrate(const norla_testing::AgentMigrationStep& step) {
  auto checkpoint = tv1::Checkpoint::decode(step.checkpoint);
  if (!checkpoint) co_return base::make_unexpected(error("checkpoint does not decode"));
  std::shared_ptr<transport::Connection> connection;
  std::shared_ptr<base::Receiver<transport::ContinuityStep>> steps;
  std::shared_ptr<base::WatchSender<std::uint64_t>> installed_epoch;
  {
    std::lock_guard lock(mu_);
    auto it = participants_.find(static_cast<std::uint64_t>(step.participant_id));
    if (step.participant_id <= 0 || it == participants_.end()) {
      co_return base::make_unexpected(error("unknown participant"));
    }
    // Shared pointers are copied out so that the waits below run without mu_ and stay valid if the
    // participant ends meanwhile.
    connection = it->second.connection;
    steps = it->second.steps;
    installed_epoch = it->second.installed_epoch;
  }
  // The step moves the connection to the path of its epoch: the agent takes
  // it only once its own end of that peer connection is greeted, or the
  // path would come after the epoch it was made for.
  const std::uint64_t epoch = checkpoint->epoch;
  // The receiver and epoch are parameters, not captures, so they live in the coroutine's own frame
  // and do not depend on the temporary lambda object.
  auto installed = co_await base::timeout(
      kStepLimit, [](base::WatchReceiver<std::uint64_t> rx, std::uint64_t epoch) -> base::Task<bool> {
        // The value is read before waiting, so an epoch already reached returns at once. The loop
        // is needed because one change may not be enough: waiting for 3, a change from 0 to 1 goes
        // round again. False means the sender is gone.
        while (rx.peek() < epoch) {
          if (!co_await rx.changed()) co_return false;
        }
        co_return true;
      }(installed_epoch->subscribe(), epoch));
  if (!installed || !*installed) co_return base::make_unexpected(error("no greeted peer connection for the step"));
  // Any phase other than prepare is treated as a commit, which waits for `committed`.
  const bool prepare = step.phase == norla_testing::MigrationPhase::prepare;
  const auto reply_kind = prepare ? transport::ContinuityStepKind::prepared : transport::ContinuityStepKind::committed;
  connection->apply_migration_step(transport::ContinuityStep{
      prepare ? transport::ContinuityStepKind::prepare : transport::ContinuityStepKind::commit,
      std::move(*checkpoint)});
  // Replies of the other kind are skipped, such as a `prepared` left in the queue by an earlier
  // step that ran out of time. Each further read gets the full limit again.
  for (;;) {
    auto reply = co_await base::timeout(kStepLimit, steps->recv());
    if (!reply || !*reply) co_return base::make_unexpected(error("the connection did not answer the step"));
    if ((*reply)->kind == reply_kind) co_return (*reply)->checkpoint.encode();
  }
}

// Takes the entry out under the lock and closes it afterwards. An unknown id does nothing, so
// closing twice is harmless.
base::Task<void> Agent::close_peer_connection(const base::Uuid& peer_connection_id) {
  std::optional<PeerEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer_connection_id);
    if (it == peers_.end()) co_return;
    entry = std::move(it->second);
    peers_.erase(it);
  }
  // The runner sees the end of the events, reports and ends by itself.
  entry->native.close();
  entry->task.detach();
}

// Matches on the participant id alone; the string argument is not used. A participant can have
// several peer connections, so the whole map is searched.
base::Task<void> Agent::participant_ended(const std::string&, std::int64_t participant_id) {
  std::vector<PeerEntry> peers;
  std::optional<ParticipantEntry> participant;
  {
    std::lock_guard lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second.participant_id == static_cast<std::uint64_t>(participant_id)) {
        peers.push_back(std::move(it->second));
        // The entry is moved out first, then erased; erase returns the next position, which is why
        // the loop header does not advance.
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = participants_.find(static_cast<std::uint64_t>(participant_id)); it != participants_.end()) {
      participant = std::move(it->second);
      participants_.erase(it);
    }
  }
  for (auto& p : peers) {
    p.native.close();
    p.task.detach();
  }
  if (participant) {
    participant->connection->close(transport::TransportError::connection_closed());
    participant->events.detach();
  }
  co_return;
}

// Can be called again, as the destructor does after an explicit stop: the second call finds both
// maps empty. Closing happens on the swapped-out copies, without mu_.
void Agent::stop() {
  std::map<base::Uuid, PeerEntry> peers;
  std::map<std::uint64_t, ParticipantEntry> participants;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    peers.swap(peers_);
    participants.swap(participants_);
  }
  for (auto& [id, p] : peers) {
    p.native.close();
    p.task.detach();
  }
  for (auto& [id, p] : participants) {
    p.connection->close(transport::TransportError::connection_closed());
    p.events.detach();
  }
}

base::Task<void> Agent::shut_down() {
  std::vector<transport::ChannelSender> sessions;
  {
    std::lock_guard lock(mu_);
    // New offers are refused from here on, but the maps stay filled so that open sessions can
    // still carry the Close. stop() empties them at the end.
    stopped_ = true;
    for (auto& [id, p] : participants_) {
      // Taken inside mu_. run_connection_events takes this lock alone, and code that needs both
      // must keep this order to avoid a deadlock.
      std::lock_guard channels_lock(p.sessions->mu);
      sessions.insert(sessions.end(), p.sessions->senders.begin(), p.sessions->senders.end());
    }
  }
  base::log::info(kLog, "the agent is stopping", {{"sessions", sessions.size()}});
  sv1::ServerMessage close;
  close.set_close(sv1::Close{sv1::CloseReason::Done, "the agent is stopping"});
  // Each participant ends its session when it reads the Close: the agent
  // closes everything only then (or at the limit), so that the Close is not
  // lost with the peer connection.
  (void)co_await base::timeout(kCloseLimit, [](std::vector<transport::ChannelSender> senders,
                                               sv1::ServerMessage close) -> base::Task<void> {
    // All Closes are sent before any end is awaited, so a participant slow to end its session does
    // not hold back the Close of the others. The one limit covers both loops.
    for (const auto& s : senders) (void)co_await transport::send_message(s, close);
    for (const auto& s : senders) (void)co_await s.wait_ended();
  }(std::move(sessions), std::move(close)));
  stop();
}

// Ends the agent without a farewell. The sockets are shut for writing before stop() closes the
// connections; in the other order the participant could still be told of the closing.
void Agent::crash() {
  std::set<std::uint16_t> ports;
  {
    std::lock_guard lock(local_ports_->mu);
    ports = local_ports_->ports;
  }
  shut_udp_sockets_for_writing(ports);
  base::log::info(kLog, "the agent crashed", {{"sockets", ports.size()}});
  stop();
}

// Sends a report however the link ends; an error only adds the log line.
base::Task<void> Agent::run_peer(PeerLink link, PeerHooks hooks, base::Uuid pcid, base::Sender<AgentReport> reports) {
  auto end = co_await run_peer_link(std::move(link), std::move(hooks));
  if (end.error) {
    base::log::info(kLog, "greeting refused", {{"error", std::string(end.error->text)}});
  }
  (void)reports.send_now(PeerReport{pcid, std::move(end)});
}

// Dispatches the events of one participant's connection until their queue ends. Channels go to
// whichever part serves their type, and migration replies go to migrate.
base::Task<void> Agent::run_connection_events(base::Receiver<transport::ConnectionEvent> events,
                                              std::uint64_t participant_id, SessionBehaviour behaviour,
                                              std::shared_ptr<Desktop> desktop,
                                              std::shared_ptr<PortForwardAgent> port_forward,
                                              std::optional<SshAgentMachineOptions> ssh_agent,
                                              std::weak_ptr<transport::Connection> connection,
                                              std::shared_ptr<FileTransferAgent> files,
                                              std::shared_ptr<SessionChannels> sessions,
                                              base::Sender<transport::ContinuityStep> steps,
                                              base::Sender<AgentReport> reports) {
  auto executor = co_await base::asio::this_coro::executor;
  while (auto event = co_await events.recv()) {
    if (auto* incoming = std::get_if<transport::IncomingChannel>(&*event)) {
      if (incoming->channel_type() == "marquen.norla.terminal.v1") {
        if (auto terminal = incoming->accept()) base::spawn_detached(executor, serve_terminal(std::move(*terminal)));
        continue;
      }
      // Without the option this branch is passed over, and the channel goes through the general
      // chain below like any other type.
      if (ssh_agent && incoming->channel_type() == "marquen.norla.sshagent.v1") {
        auto provider = incoming->accept();
        // The connection is held weakly and may be gone by now, in which case the accepted channel
        // is dropped.
        if (auto c = connection.lock(); provider && c) {
          base::spawn_detached(executor, serve_ssh_agent_provider(std::move(*provider), std::move(c), *ssh_agent));
        }
        continue;
      }
      if (incoming->channel_type() != norla::proto::session::kSessionChannelType) {
        // Each serve call takes the channel and gives it back if the type is not its own. An empty
        // `rest` means it was taken; what is left after the last one is refused.
        std::optional<transport::IncomingChannel> rest(std::move(*incoming));
        if (port_forward) rest = port_forward->serve(std::move(*rest));
        if (files && rest) rest = files->serve(std::move(*rest));
        if (desktop && rest) rest = desktop->serve(std::move(*rest));
        if (rest) rest->refuse(transport::OpenFailureReason::AdministrativelyProhibited);
        continue;
      }
      auto channel = incoming->accept();
      if (!channel) continue;
      {
        std::lock_guard lock(sessions->mu);
        // Recorded before the channel is moved into serve_session, so that shut_down can send its
        // Close on it.
        sessions->senders.push_back(channel->sender());
      }
      // Detached, so the loop keeps reading events while the session runs.
      base::spawn_detached(
          executor, serve_session(std::move(*channel), participant_id, behaviour, [reports](SessionReport r) mutable {
            (void)reports.send_now(AgentReport(std::move(r)));
          }));
    } else if (auto* step = std::get_if<transport::ContinuityStep>(&*event)) {
      (void)steps.send_now(std::move(*step));
    } else {
      // Reached for anything that is neither a channel nor a step. std::get throws for other
      // alternatives, so a new kind of event needs a branch of its own above.
      base::log::info(kLog, "connection closed",
                      {{"error", std::get<transport::ConnectionClosed>(*event).reason.text()}});
    }
  }
}

}  // namespace norla::testing::agent
