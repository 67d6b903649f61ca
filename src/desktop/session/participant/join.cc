/*
 * Joins a session as a participant and leaves it again. Joining fetches the RTC configuration, has
 * the service answer an offer, checks that the answer is signed for this join, builds the
 * connection and signaling, starts the background tasks and then waits for the link to come up.
 * The service clock and the end reason are shared by the returned Participant and its tasks, so
 * both sides see the same state.
 */
#include <openssl/rand.h>

#include <utility>

#include "base/base64.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/race.h"
#include "base/version.h"
#include "desktop/session/participant/candidate_exchange.h"
#include "desktop/session/participant/lease_renewal.h"
#include "desktop/session/participant/participant.h"
#include "desktop/session/participant/participant_context.h"
#include "desktop/session/participant/participant_task.h"
#include "desktop/session/participant/retry.h"
#include "desktop/session/participant/signal_intake.h"
#include "marquen/norla/control/v1/control.pb.h"

namespace desktop::session {

namespace peer = virtualdesktop::peer;
namespace transport = virtualdesktop::transport;

namespace {

constexpr std::string_view kLog = "desktop_session::participant";
constexpr std::string_view kClientName = "marquen-norla-desktop";

std::int64_t whole_ms(base::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

base::Bytes random_instance_id() {
  std::vector<std::uint8_t> id(16);
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) transport::fatal("no random bytes for an instance id");
  return base::Bytes::from_vector(std::move(id));
}

// What the creation calls gave: the answer, the offer it answered, the calls made.
struct Created {
  norla::v1::CreateParticipantResponse answer;
  LocalOffer offer;
  std::uint32_t tries = 0;
};

// Tries up to kMaxServiceAttempts times to trade an offer for an answer. Two service reasons lead
// to another try: an aborted PeerConnection costs the offer, so the next round makes a new one,
// while an unavailable session keeps it in `saved` to be sent again. A failure to make an offer,
// or an error with another reason, ends the loop at once.
base::Task<base::Result<Created, ParticipantError>> create_participant(const JoinRequest& request,
                                                                      const peer::RtcConfiguration& config,
                                                                      const std::string& public_key) {
  std::optional<LocalOffer> saved;
  std::uint32_t aborted = 0;
  for (std::uint32_t tries = 1;; ++tries) {
    LocalOffer offer;
    if (saved) {
      offer = std::move(*saved);
      saved.reset();
    } else {
      auto made = co_await request.offers->make_offer(config);
      if (!made) co_return base::make_unexpected(ParticipantError::connection(std::move(made.error())));
      offer = std::move(*made);
    }

    // The SDP is copied into the body because the offer must outlive the request: it is returned
    // with the answer or used for the next try.
    norla::v1::CreateParticipantRequest body{std::string(kClientName), offer.sdp, std::nullopt, public_key,
                                             std::nullopt};
    auto answer = co_await request.api->create_participant(request.session_id, std::move(body));
    if (answer) co_return Created{std::move(*answer), std::move(offer), tries};

    auto& error = answer.error();
    base::log::info(kLog, "the session did not take the participant", {{"error", error.text()}, {"tries", tries}});
    if (tries < kMaxServiceAttempts && has_service_reason(error, "PEER_CONNECTION_ABORTED")) {
      offer.close();
      // The pause follows the number of aborts, not of tries: one unavailable answer and then one
      // abort give tries 2 but aborted 1.
      co_await base::sleep(aborted_pause(++aborted));
      continue;
    }
    if (tries < kMaxServiceAttempts && has_service_reason(error, "SESSION_UNAVAILABLE")) {
      saved = std::move(offer);
      co_await base::sleep(unavailable_pause(error));
      continue;
    }
    // Also reached on the last allowed try, whatever the reason, so no pause is spent when no call
    // would follow.
    offer.close();
    co_return base::make_unexpected(ParticipantError(std::move(error)));
  }
}

struct Checked {
  peer::VerifiedAuthorization authorization;
  std::string issuer;
  peer::ServiceKeys keys;
};

// The service's answer holds only when it names a participant and signs, with
// one of the keys it lists, an authorization for this very participant, key,
// machine and session.
base::Result<Checked, ParticipantError> check_answer(const norla::v1::CreateParticipantResponse& answer,
                                                     const JoinRequest& request, const peer::ParticipantSigner& signer,
                                                     peer::ServiceClock& service_clock) {
  auto refuse = [](std::string reason) { return base::make_unexpected(ParticipantError::authorization(std::move(reason))); };
  const std::int64_t id = answer.participant.id;
  // The id is cast to unsigned below, where -1 would turn into a huge number that looks valid.
  if (id <= 0) return refuse("no participant id");
  auto keys = peer::collect_signing_keys(answer.signing_keys);
  if (!keys) return refuse(std::string(keys.error().text));
  auto decoded = peer::cv1::Authorization::decode(answer.authorization.message);
  if (!decoded) return refuse("malformed");
  // The issuer is read before the signature is checked because the key set is built for it; `out`
  // is returned only if the verification below succeeds.
  Checked out{{}, decoded->issuer, peer::build_service_keys(decoded->issuer, *keys)};

  // Checked against the service's time as this side knew it before this
  // answer: the answer's own issue time cannot vouch for itself.
  const auto now = peer::WallTime::from_system(peer::service_now(service_clock));
  auto verified = peer::verify_authorization(
      answer.authorization, out.keys,
      peer::ExpectedAuthorization{static_cast<std::uint64_t>(id), request.machine_id, request.session_id}, now);
  if (!verified) return refuse(verified.error().text());
  // The expected values given to the verification do not include the key, so it is compared here.
  // This ties the authorization to the signer whose public key went into the creation request.
  if (verified->participant_key() != signer.public_key()) return refuse("it names another participant key");
  if (auto issued = timestamp_to_system_time(verified->authorization.issued_at)) {
    peer::check_service_clock(service_clock, *issued);
  }
  out.authorization = std::move(*verified);
  return out;
}

}  // namespace

// Releases what this participant holds before taking over the other, so a running participant that
// is assigned to has its tasks stopped and its link closed. The self check matters, since
// release() would otherwise tear down the very state being kept. The moved-from object is left
// without an api, which leave_participant reads as nothing joined.
Participant& Participant::operator=(Participant&& o) noexcept {
  if (this != &o) {
    release();
    authorization = std::move(o.authorization);
    tasks = std::move(o.tasks);
    api = std::move(o.api);
    session_id = std::move(o.session_id);
    connection = std::move(o.connection);
    incoming_channels = std::move(o.incoming_channels);
    end_reason = std::move(o.end_reason);
    service_clock = std::move(o.service_clock);
    signaling = std::move(o.signaling);
    end_reason_sender = std::move(o.end_reason_sender);
    participant_id = o.participant_id;
    signer = std::move(o.signer);
  }
  return *this;
}

// Stops the tasks before closing the signaling and connection they use. The null checks and resets
// let it run on an empty or moved-from participant, and more than once. It does not tell the
// service; deleting the participant there is left to leave_participant.
void Participant::release() {
  for (auto& task : tasks) task.stop();
  tasks.clear();
  if (signaling) signaling->close();
  if (connection) connection->close(transport::TransportError::connection_closed());
  signaling.reset();
  connection.reset();
}

base::Task<base::Result<Participant, ParticipantError>> join_participant(JoinRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& clock = base::clock_of(executor);
  const auto start = clock.now();
  auto signer = peer::ParticipantSigner::generate();

  auto rtc = co_await request.api->get_rtc_configuration(request.session_id);
  if (!rtc) co_return base::make_unexpected(ParticipantError(std::move(rtc.error())));
  const auto config = rtc_configuration_from_resource(*rtc);
  const auto configured = clock.now() - start;

  auto created = co_await create_participant(request, config, base::encode_base64(signer->public_key()));
  if (!created) co_return base::make_unexpected(std::move(created.error()));
  const auto answered = clock.now() - start;
  auto& answer = created->answer;
  const std::size_t answered_candidates = answer.peer_connection.candidates.size();

  auto service_clock = std::make_shared<peer::ServiceClock>(base::shared_clock_of(executor));
  auto checked = check_answer(answer, request, *signer, *service_clock);
  if (!checked) {
    // The offer still belongs to this function here, so it has to be closed. Once it is moved into
    // apply_peer_connection_resource, a failure closes the signaling and connection instead.
    created->offer.close();
    co_return base::make_unexpected(std::move(checked.error()));
  }
  const std::int64_t participant_id = answer.participant.id;

  // The peer link.
  const base::Bytes instance_id = random_instance_id();
  auto [connection, connection_events] = transport::Connection::create(
      executor, transport::ConnectionSettings{request.channel_types, static_cast<std::uint64_t>(participant_id),
                                              instance_id, transport::kParticipantRole});
  auto keys_slot = std::make_shared<peer::ServiceKeysSlot>(checked->keys);
  peer::SignalingSettings settings;
  settings.machine_id = request.machine_id;
  settings.session_id = request.session_id;
  settings.service_trust = std::make_shared<peer::ServiceTrust>(checked->issuer, keys_slot, service_clock);
  settings.signer = signer;
  // std::copy checks no bounds, so settings.instance_id must have room for all 16 bytes. The
  // connection was given the same id above.
  std::copy(instance_id.begin(), instance_id.end(), settings.instance_id.begin());
  settings.role = peer::SignalingRole::participant;
  settings.machine_key = request.machine_key;
  auto signaling = peer::Signaling::create(executor, std::move(settings), connection,
                                           checked->authorization.authorization_sha256);
  if (auto started = apply_peer_connection_resource(*signaling.signaling, participant_id, std::move(created->offer),
                                                    answer.peer_connection);
      !started) {
    signaling.signaling->close();
    connection->close(transport::TransportError::connection_closed());
    co_return base::make_unexpected(ParticipantError::connection(started.error().text));
  }

  // The participant's tasks.
  Participant participant;
  // The exchange counts on from the candidates in the creating answer, so it must get the same
  // resource that was applied above; if that list is already complete, it ends without a read.
  auto candidates = base::spawn(executor, run_candidate_exchange(request.api, request.session_id, participant_id,
                                                                 answer.peer_connection, signaling.signaling));
  auto end_reason = std::make_shared<EndReasonSender>();
  auto [incoming_tx, incoming_rx] = base::unbounded<transport::IncomingChannel>();
  // Starts from the configuration in the creating answer, not from the one fetched before the
  // offer; the participant task and the renewal share the slot.
  auto rtc_slot = std::make_shared<RtcConfigurationSlot>(rtc_configuration_from_resource(answer.rtc_configuration));
  auto context = std::make_shared<const ParticipantContext>(ParticipantContext{
      request.api, request.session_id, participant_id, signaling.signaling, connection, request.offers, rtc_slot,
      end_reason});
  participant.tasks.push_back(base::spawn(executor, run_participant_task(context, std::move(signaling.outgoing),
                                                                         std::move(connection_events),
                                                                         std::move(incoming_tx))));
  participant.tasks.push_back(base::spawn(
      executor, renew_participant(RenewalInputs{request.api, request.session_id, request.machine_id, participant_id,
                                                signer->public_key(), signaling.signaling, checked->issuer, keys_slot,
                                                service_clock, rtc_slot, end_reason})));
  participant.tasks.push_back(std::move(candidates));

  participant.authorization = std::move(checked->authorization);
  participant.api = request.api;
  participant.session_id = request.session_id;
  participant.connection = connection;
  participant.incoming_channels = std::move(incoming_rx);
  participant.end_reason = end_reason->subscribe();
  participant.service_clock = service_clock;
  participant.signaling = signaling.signaling;
  participant.end_reason_sender = end_reason;
  participant.participant_id = participant_id;
  participant.signer = signer;

  // Two results are nested: the outer one is empty when the time ran out, the inner one holds an
  // error when the connection failed first. The participant goes to the caller only when both
  // hold.
  auto established = co_await base::timeout(kConnectionTimeout, connection->wait_established());
  if (established && *established) {
    base::log::info(kLog, "joined",
                    {{"participant_id", participant_id},
                     {"configured_ms", whole_ms(configured)},
                     {"answered_ms", whole_ms(answered)},
                     {"flowing_ms", whole_ms(clock.now() - start)},
                     {"answered_candidates", answered_candidates},
                     {"tries", created->tries}});
    co_return std::move(participant);
  }
  const std::string cause = established ? (*established).error().text() : "no PeerConnection came up in time";
  // The service already has this participant, so giving up means leaving the session, not just
  // dropping the local state.
  co_await leave_participant(std::move(participant));
  co_return base::make_unexpected(ParticipantError::connection(cause));
}

// Takes the participant by value, so the caller gives it up. The empty end is set before the
// delete call and replaces a recorded failure; since record_first keeps an end that is already
// there, errors caused by leaving do not show up as the reason. A failed delete is only logged.
base::Task<void> leave_participant(Participant participant) {
  if (!participant.api) co_return;  // nothing was joined
  if (participant.end_reason_sender) participant.end_reason_sender->replace(ParticipantEnd{});
  auto deleted = co_await participant.api->delete_participant(participant.session_id, participant.participant_id);
  if (!deleted) {
    base::log::info(kLog, "leaving the session failed; the lease ends it", {{"error", deleted.error().text()}});
  }
}

}  // namespace desktop::session
