/*
 * Builds two Signalings and does the service's work between them. The connect step makes both
 * ends, waits for the participant's offer, spawns one relay task for each direction, hands the
 * offer to the agent and then starts the participant. The agent's answer comes back through a
 * relay, which reads the fingerprints out of offer and answer and sends a signed authorization to
 * both ends. A later renewal builds on the authorization the agent then holds, with the same
 * stored offer, id and digest.
 */
#include "virtualdesktop/peer/link/testing/signaling_pair.h"

#include <algorithm>
#include <utility>

#include "base/race.h"
#include "base/task.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/transport/channel_types.h"

namespace virtualdesktop::peer::testing {

namespace {

using namespace std::chrono_literals;

// The service's part from the participant to the agent, until the
// Signalings are gone.
base::Task<void> relay_to_agent(base::Receiver<Signal> from, std::weak_ptr<Signaling> to) {
  while (auto s = co_await from.recv()) {
    // The task holds the Signaling weakly and locks it for one signal at a time, so a relay
    // waiting for the next signal doesn't keep its target alive.
    auto target = to.lock();
    if (!target) co_return;
    // The offer reached the service with the PeerConnection's creation;
    // the participant's outgoing signals carry only candidates and ends.
    if (std::holds_alternative<SignalBody::Description>(s->body->kind)) continue;
    (void)target->handle_signal(std::move(*s));
  }
}

// From the agent to the participant: the answer goes with the
// PeerAuthorization of both fingerprints, which the agent gets too.
base::Task<void> relay_to_participant(base::Receiver<Signal> from, std::weak_ptr<Signaling> to,
                                      std::weak_ptr<Signaling> agent, std::string offer,
                                      std::shared_ptr<const TestService> service, ServicePlay play,
                                      Grant base_grant) {
  while (auto s = co_await from.recv()) {
    auto target = to.lock();
    if (!target) co_return;
    if (auto* d = std::get_if<SignalBody::Description>(&s->body->kind)) {
      // Keeps the agent's own answer, because d->sdp is overwritten below and the separate agent
      // grant still needs the real fingerprint.
      const std::string d_sdp = d->sdp;
      const std::string answer = play.rewrite_answer(d->sdp);
      // Works on a copy, so that what one answer fills in or adjusts doesn't carry over to the
      // next.
      Grant g = base_grant;
      g.participant_fingerprint = sdp_fingerprint(offer).value();
      g.agent_fingerprint = sdp_fingerprint(answer).value();
      // Called after both fingerprints are filled in, so the play can override them as well as the
      // lease, expiry or digest.
      play.adjust_grant(g);
      d->sdp = answer;
      // The id and the participant id are read out before the signal is moved into handle_signal,
      // since both are needed again for the authorizations.
      const auto id = peer_connection_id_from(s->peer_connection_id).value();
      const auto participant_id = s->participant_id;
      (void)target->handle_signal(std::move(*s));
      const auto authorization = service->grant(g);
      (void)target->handle_signal(authorization_signal(id, participant_id, authorization));
      // One signed authorization for both ends, unless the play wants them
      // apart: each end's Hellos carry the digest of its bytes, and a second
      // signing a second later would carry other times.
      auto agent_authorization = authorization;
      // Starts from the adjusted grant and replaces only the agent's fingerprint. If the play
      // rewrote the answer's fingerprint from A to B, the participant's authorization names B and
      // the agent's names A.
      if (play.agent_authorized_as_answered) {
        Grant agent_grant = g;
        agent_grant.agent_fingerprint = sdp_fingerprint(d_sdp).value();
        agent_authorization = service->grant(agent_grant);
      }
      if (auto a = agent.lock()) {
        (void)a->handle_signal(authorization_signal(id, participant_id, std::move(agent_authorization)));
      }
      continue;
    }
    (void)target->handle_signal(std::move(*s));
  }
}

}  // namespace

SignalingPair::SignalingPair(const base::Executor& executor, std::shared_ptr<const TestService> service,
                             SignalingPairSetup setup)
    : executor_(executor), service_(std::move(service)), setup_(std::move(setup)) {
  digest_.fill(0x11);
  // Gives the fixed id bytes 0xA0 to 0xAF.
  for (std::uint8_t i = 0; i < 16; ++i) id_[i] = static_cast<std::uint8_t>(0xA0 + i);
}

SignalingPair::~SignalingPair() { close(); }

void SignalingPair::close() {
  for (auto* e : {&participant, &agent}) {
    // The pointer is null until connect has made that end, and close can run before then because
    // the destructor calls it.
    if (e->signaling) e->signaling->close();
  }
  relays_.clear();
}

SignalingEnd SignalingPair::make(SignalingRole role, base::Receiver<Signal>& outgoing) {
  const bool p = role == SignalingRole::participant;
  std::array<std::uint8_t, 16> instance;
  // Each role gets its own instance bytes, sixteen of 0x31 for the participant and sixteen of 0x32
  // for the agent, so the two ends differ.
  instance.fill(p ? 0x31 : 0x32);
  auto [connection, events] = transport::Connection::create(
      executor_, transport::ConnectionSettings{transport::SessionChannelTypes::shared(), setup_.participant_id,
                                               base::Bytes::copy_from(std::span<const std::uint8_t>(instance)),
                                               p ? transport::kParticipantRole : transport::kAnsweringRole});
  // Only the agent gets a connector, because the participant's peer connection is made in connect
  // and handed over with its offer. The agent signs with the stored agent_key_, whose public half
  // the participant receives as the last setting; the participant's own signer is generated anew
  // here.
  SignalingSettings settings{std::string(kMachine),
                             std::string(kSession),
                             service_->trust(),
                             p ? ParticipantSigner::generate() : agent_key_,
                             p ? std::nullopt : std::optional(NativePeerConnector(setup_.agent_stack)),
                             instance,
                             role,
                             p ? std::optional(agent_key_->public_key()) : std::nullopt};
  auto created = Signaling::create(executor_, std::move(settings), connection, digest_);
  outgoing = std::move(created.outgoing);
  return SignalingEnd{std::move(connection), std::move(events), std::move(created.signaling)};
}

base::Result<tv1::SignedPeerAuthorization, std::string> SignalingPair::renew(std::chrono::seconds lease) {
  // Needs connect to have run first, since the offer and both ends come from there. The agent's
  // fingerprint is left blank and the expiry at its default; both are replaced below.
  Grant renewal{setup_.participant_id, id_, sdp_fingerprint(offer_).value(), {}, digest_, lease};
  const auto agent_current = agent.signaling->hand_over_authorization();
  if (agent_current.size() != 1) return base::make_unexpected(std::string("the agent holds no authorization"));
  const auto first = tv1::PeerAuthorization::decode(agent_current[0].authorization);
  if (!first) return base::make_unexpected(std::string("the agent's authorization does not decode"));
  // The fingerprint comes from the agent's current authorization rather than from the answer, so
  // the renewal names the same certificate even if a play changed the grant.
  std::copy_n(first->agent_fingerprint_sha256.data(), 32, renewal.agent_fingerprint.begin());
  auto record = service_->authorization(renewal);
  // Only the lease moves. With a first lease of 20 s and an expiry of 300 s, a renewal 10 s later
  // for 30 s ends its lease at 40 s and still expires at 300 s. This must come before signing,
  // because the signature covers the encoded times.
  record.expires_at = first->expires_at;
  auto renewed = service_->sign(record);
  if (auto handed = participant.signaling->handle_signal(authorization_signal(id_, setup_.participant_id, renewed));
      !handed) {
    return base::make_unexpected("the participant refused the renewal: " + handed.error().text);
  }
  return renewed;
}

base::Task<base::Result<void, std::string>> SignalingPair::connect(ServicePlay play) {
  base::Receiver<Signal> participant_out, agent_out;
  participant = make(SignalingRole::participant, participant_out);
  agent = make(SignalingRole::agent, agent_out);

  NativePeerConnector connector(setup_.participant_stack);
  auto parts = connector.create(executor_, true, RtcConfiguration{});
  if (!parts) co_return base::make_unexpected("no peer connection: " + parts.error().text);
  PendingOffer pending;
  pending.peer_connection = std::move(*parts);
  // The result has two layers, and an empty one at either level ends in the same error. The
  // watcher also gets pending.events, which goes on to the participant as part of the pending
  // offer.
  auto offer = co_await base::timeout(15s, watch_peer_connection(pending.peer_connection->events, pending.events));
  if (!offer || !*offer) co_return base::make_unexpected(std::string("no local offer"));
  pending.sdp = **offer;
  offer_ = pending.sdp;

  // The fingerprints stay empty here, because the agent's is known only once it has answered; the
  // relay fills in both.
  Grant base_grant{setup_.participant_id, id_, {}, {}, digest_, setup_.lease, setup_.expiry};
  // Both relays are spawned before the agent gets the offer, so they are in place for the signals
  // that follow from it.
  relays_.push_back(base::spawn(executor_, relay_to_participant(std::move(agent_out), participant.signaling,
                                                                agent.signaling, offer_, service_, std::move(play),
                                                                base_grant)));
  relays_.push_back(base::spawn(executor_, relay_to_agent(std::move(participant_out), agent.signaling)));
  // The offer goes straight to the agent, as relay_to_agent skips descriptions and would not
  // deliver it.
  auto answered = agent.signaling->handle_signal(
      Signal{peer_connection_id_bytes(id_), setup_.participant_id, RtcConfiguration{},
             SignalBody{SignalBody::Description{offer_, DescriptionType::offer}}});
  if (!answered) co_return base::make_unexpected("the agent refused the offer: " + answered.error().text);
  if (auto started = participant.signaling->start_peer_connection_from_offer(id_, pending); !started) {
    co_return base::make_unexpected("the participant did not start: " + started.error().text);
  }
  co_return base::Result<void, std::string>{};
}

}  // namespace virtualdesktop::peer::testing
