/*
 * Runs the coroutines that keep a joined participant going against a scripted service, a loopback
 * connection and fake links. They run on a test clock, so pauses of seconds or minutes can be
 * compared exactly. A test typically scripts the service's answers, spawns or runs one coroutine,
 * lets time pass, and then reads the effects from the recorded calls, the captured logs and the
 * state shared through the fixture. That state is held by shared pointers, so a change made inside
 * a coroutine shows in the test's own copy.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/task.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/participant/candidate_exchange.h"
#include "desktop/session/participant/lease_renewal.h"
#include "desktop/session/participant/new_peer_connection.h"
#include "desktop/session/participant/outgoing_signals.h"
#include "desktop/session/participant/participant_task.h"
#include "desktop/session/participant/signal_intake.h"
#include "desktop/session/participant/supervision.h"
#include "desktop/session/participant/testing/fake_peers.h"
#include "desktop/session/participant/testing/scripted_api.h"
#include "virtualdesktop/peer/link/testing/fake_link.h"
#include "virtualdesktop/peer/trust/service_keys.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
using testing::network_error;
using testing::service_error;
using namespace std::chrono_literals;
namespace peer = virtualdesktop::peer;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace v1 = norla::v1;

constexpr std::int64_t kParticipant = 17;
const std::string kPcId = "01234567-89ab-cdef-0123-456789abcdef";

// The shared parts of a joined participant, against a scripted service.
struct Fixture {
  // Declared first and so destroyed last: the connection and the signaling below are built on this
  // runtime's executor.
  TestRuntime rt;
  std::shared_ptr<testing::ScriptedParticipantApi> api = std::make_shared<testing::ScriptedParticipantApi>();
  std::shared_ptr<testing::FakeOfferMaker> offers = std::make_shared<testing::FakeOfferMaker>();
  testing::ServiceSigner service;
  base::testing::LogCapture logs{base::log::Level::info};
  std::shared_ptr<peer::ParticipantSigner> signer = peer::ParticipantSigner::generate();
  std::shared_ptr<peer::ServiceClock> clock;
  std::shared_ptr<peer::ServiceKeysSlot> keys;
  std::shared_ptr<transport::Connection> connection;
  // Optional because the constructor body fills it in; the participant task tests later move the
  // receiver out, after which the fixture must not read it.
  std::optional<base::Receiver<transport::ConnectionEvent>> events;
  std::shared_ptr<peer::Signaling> signaling;
  std::optional<base::Receiver<peer::Signal>> outgoing;
  ParticipantContext context;

  // The order matters: the service trust needs the keys and the clock, the signaling needs that
  // trust and the connection, and the context gathers the finished parts.
  Fixture() {
    clock = std::make_shared<peer::ServiceClock>(base::shared_clock_of(rt.executor()));
    // The key set holds just this signer's key, so authorizations from `service` verify and those
    // of another ServiceSigner do not.
    auto decoded = *peer::collect_signing_keys(std::vector{service.signing_key()});
    keys = std::make_shared<peer::ServiceKeysSlot>(peer::build_service_keys(std::string(service.kIssuer), decoded));
    auto [c, e] = tt::make_connection(rt.executor(), transport::kParticipantRole, kParticipant);
    connection = c;
    events.emplace(std::move(e));
    peer::SignalingSettings settings;
    settings.machine_id = "m1";
    settings.session_id = "s1";
    settings.service_trust = std::make_shared<peer::ServiceTrust>(std::string(service.kIssuer), keys, clock);
    settings.signer = signer;
    auto created = peer::Signaling::create(rt.executor(), std::move(settings), connection, {});
    signaling = created.signaling;
    outgoing.emplace(std::move(created.outgoing));
    context = ParticipantContext{api, "s1", kParticipant, signaling, connection, offers,
                                 std::make_shared<RtcConfigurationSlot>(peer::RtcConfiguration{}),
                                 std::make_shared<EndReasonSender>()};
  }
  // The destructor body runs before the members go, so the signaling is closed while the runtime
  // and the connection still exist.
  ~Fixture() { signaling->close(); }

  // Hands over the same clock, keys, configuration slot and end reason that the fixture holds,
  // which is how the tests see what a renewal changed.
  RenewalInputs renewal() {
    return RenewalInputs{api, "s1", "m1", kParticipant, signer->public_key(), signaling, std::string(service.kIssuer),
                         keys, clock, context.rtc_configuration, context.end_reason};
  }
  // Names the same participant, machine, session and key as renewal(), so that the issue time is
  // the one thing a test varies.
  v1::SignedMessage own_authorization(std::chrono::system_clock::time_point issued) {
    return service.authorize(kParticipant, "m1", "s1", signer->public_key(), issued);
  }
};

// ---- lease renewal ----

TEST(LeaseRenewal, RenewsEveryFifteenSecondsWithTheCurrentPeerAuthorizations) {
  Fixture f;
  std::vector<base::Clock::duration> at;
  const auto start = f.rt.clock().now();
  f.api->on_renew = [&]() -> ApiResult<v1::RenewParticipantResponse> {
    at.push_back(f.rt.clock().now() - start);
    return v1::RenewParticipantResponse{};
  };
  auto task = f.rt.spawn(renew_participant(f.renewal()));
  // Forty seconds leave room for renewals at 15 s and 30 s but not for the one at 45 s; nothing is
  // sent at the start either.
  f.rt.advance(40s);
  EXPECT_EQ(at, (std::vector<base::Clock::duration>{15s, 30s}));
  // No PeerConnection was ever inserted into the signaling, so the list of authorizations is
  // empty.
  EXPECT_EQ(f.api->calls()[0], R"(renew s1/17 {"peer_authorizations":[]})");
}

TEST(LeaseRenewal, FailuresAreRetriedAfterThreeSeconds) {
  Fixture f;
  std::vector<base::Clock::duration> at;
  const auto start = f.rt.clock().now();
  f.api->on_renew = [&]() -> ApiResult<v1::RenewParticipantResponse> {
    at.push_back(f.rt.clock().now() - start);
    if (at.size() == 1) return base::make_unexpected(network_error());
    if (at.size() == 2) {
      // A 201 where 200 is due.
      return base::make_unexpected(desktop_service::NorlaApiError(rest::ServiceError(rest::ServiceError::Unreadable{
          "unexpected successful status 201; generated return type selects `200`", 201})));
    }
    return v1::RenewParticipantResponse{};
  };
  auto task = f.rt.spawn(renew_participant(f.renewal()));
  f.rt.advance(36s);
  // The calls at 15 s and 18 s fail and are each followed by a three-second pause. The one at 21 s
  // succeeds, so the full fifteen seconds apply again and the next comes at 36 s, the very end of
  // the advance.
  EXPECT_EQ(at, (std::vector<base::Clock::duration>{15s, 18s, 21s, 36s}));
  // One log entry for each failed call, the unreadable 201 included: a success status does not
  // help when the answer cannot be used.
  EXPECT_EQ(f.logs.with_message("renewing the participant failed").size(), 2u);
}

TEST(LeaseRenewal, TheServiceSayingTheParticipantIsGoneEndsIt) {
  struct Case {
    std::string reason;
    // Whether the participant's end carries the error's text; the two session reasons end it
    // without one.
    bool with_text;
  };
  for (const auto& c : {Case{"PARTICIPANT_NOT_FOUND", true}, Case{"SESSION_NOT_FOUND", false},
                        Case{"SESSION_CLOSED", false}}) {
    SCOPED_TRACE(c.reason);
    Fixture f;
    // All three cases use status 404, so it is the reason string that decides whether the text is
    // kept.
    const auto error = service_error(404, c.reason);
    f.api->on_renew = [&]() -> ApiResult<v1::RenewParticipantResponse> { return base::make_unexpected(error); };
    auto task = f.rt.spawn(renew_participant(f.renewal()));
    // Two minutes would hold several more renewals or retries, so a count of one shows that the
    // loop stopped at the first answer.
    f.rt.advance(2min);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(f.api->count("renew"), 1u);
    EXPECT_EQ(f.context.end_reason->current(),
              EndReason(ParticipantEnd{c.with_text ? std::optional<std::string>(error.text()) : std::nullopt}));
  }
}

TEST(LeaseRenewal, KeysThatDoNotDecodeLeaveTheOldOnes) {
  Fixture f;
  f.api->on_renew = [&]() -> ApiResult<v1::RenewParticipantResponse> {
    v1::RenewParticipantResponse r;
    // The first key is good and the second is not: one key that fails to decode is enough to turn
    // down the whole set, the good one included.
    r.signing_keys = {{"key-9", base::encode_base64(crypto::Ed25519KeyPair::generate().public_key())},
                      {"key-10", "not base64!"}};
    r.rtc_configuration.ice_servers = {{std::nullopt, {"stun:a"}, std::nullopt}};
    return r;
  };
  const auto before = f.keys->current();
  auto task = f.rt.spawn(renew_participant(f.renewal()));
  f.rt.advance(15s);
  EXPECT_EQ(f.keys->current(), before);
  // The rest of the answer still applies.
  EXPECT_EQ(f.context.rtc_configuration->get().ice_servers.size(), 1u);
}

TEST(LeaseRenewal, ARenewedAuthorizationMovesTheClockOnlyWhenItHolds) {
  Fixture f;
  // The scripted answer reads this by reference at the moment of each renewal, so the test sets it
  // before advancing to the next one.
  std::optional<v1::SignedMessage> next;
  f.api->on_renew = [&]() -> ApiResult<v1::RenewParticipantResponse> {
    v1::RenewParticipantResponse r;
    // Listing the real signing key again keeps the service's signatures verifiable through each
    // renewal.
    r.signing_keys = {f.service.signing_key()};
    r.authorization = next;
    return r;
  };
  auto task = f.rt.spawn(renew_participant(f.renewal()));

  // Signed by a key the service never listed: ignored, the clock stays.
  testing::ServiceSigner forger;
  next = forger.authorize(kParticipant, "m1", "s1", f.signer->public_key(), f.rt.clock().system_now() + 15s + 200s);
  f.rt.advance(15s);
  // The forged issue time lies 200 s ahead of the renewal, so had it counted, this would read
  // 200000.
  EXPECT_EQ(f.clock->ahead_ms(), 0);
  EXPECT_EQ(f.logs.with_message("the renewed authorization does not hold"),
            std::vector<std::string>{"INFO desktop_session::participant the renewed authorization does not hold "
                                     "error=the signature does not verify"});

  // The service's own, 2.5 s ahead: the clock follows it.
  next = f.own_authorization(f.rt.clock().system_now() + 15s + 2500ms);
  // The issue time was set 17.5 s from now and the renewal runs 15 s from now, so a lead of 2.5 s
  // remains.
  f.rt.advance(15s);
  EXPECT_EQ(f.clock->ahead_ms(), 2500);

  // No authorization in the answer: nothing changes.
  next.reset();
  f.rt.advance(15s);
  EXPECT_EQ(f.clock->ahead_ms(), 2500);
}

TEST(LeaseRenewal, RenewedPeerAuthorizationsFollowTheDigestOfTheRenewedAuthorization) {
  Fixture f;
  // The link goes in under the same bytes that the peer authorizations name; with another ID the
  // signaling could not match the two.
  peer::PeerConnectionId id{};
  const auto uuid = *base::Uuid::parse(kPcId);
  std::copy(uuid.bytes().begin(), uuid.bytes().end(), id.begin());
  // The first answer renews the participant's authorization as the service
  // signs it; the second with bytes this side cannot even read. The peer
  // authorizations of each name the digest of those very bytes.
  const std::vector<v1::SignedMessage> own{
      f.own_authorization(f.rt.clock().system_now() + 15s),
      {std::string(f.service.kKeyId), base::Bytes::copy_from("not an authorization"), {}}};
  // Its size doubles as the index of the round: own.at() reads 0 at the first renewal and 1 at the
  // second, so the read must come before the push_back. A third renewal would run past the end,
  // but it is due at 45 s and the test stops at 36 s.
  std::vector<v1::SignedMessage> renewed;
  f.api->on_renew = [&]() -> ApiResult<v1::RenewParticipantResponse> {
    v1::RenewParticipantResponse r;
    r.signing_keys = {f.service.signing_key()};
    r.authorization = own.at(renewed.size());
    // Takes the message bytes of r.authorization, which must therefore be set first.
    renewed.push_back(f.service.authorize_peer_connection(kParticipant, "m1", "s1", uuid.bytes(), 0xA1, 0xB2,
                                                          r.authorization->message.span(),
                                                          f.rt.clock().system_now()));
    r.peer_authorizations = {renewed.back()};
    return r;
  };
  auto task = f.rt.spawn(renew_participant(f.renewal()));
  // Each round's PeerConnection is new (one that never greets ends after 15
  // seconds), so the authorization it holds is the one that round renewed.
  std::shared_ptr<peer::testing::FakeLink> link;
  for (std::size_t round = 0; round < 2; ++round) {
    // The first link goes in at 10 s and ends unGreeted at 25 s. The second goes in at 27 s, when
    // the ID is free again, and still before the renewal at 30 s.
    const auto before = round == 0 ? 10s : 12s;
    f.rt.advance(before);
    auto made = peer::testing::FakeLink::create();
    link = made.link;
    ASSERT_TRUE(f.signaling->insert_link(id, made.link, std::move(made.events), {})) << round;
    f.rt.advance(15s - before);
    const auto current = f.signaling->hand_over_authorization();
    ASSERT_EQ(current.size(), 1u) << round;
    // In the second round this holds although the participant's own authorization was unreadable:
    // the digest is taken over the bytes, not over their meaning.
    EXPECT_EQ(current[0].authorization, renewed.at(round).message) << round;
  }
  // Nothing waits for a participant authorization that never comes.
  f.rt.advance(6s);
  // The time is now 36 s, and the link from 27 s has until 42 s to greet, so a closed link here
  // would have another cause.
  EXPECT_FALSE(link->closed());
}

// ---- candidate exchange ----

v1::PeerConnection resource(std::size_t candidates, bool complete) {
  v1::PeerConnection pc;
  pc.id = *base::Uuid::parse(kPcId);
  // Candidates are numbered from 0, so a longer list begins with the shorter one: four candidates
  // are the first two plus two appended, which is what a reader that sends its count relies on.
  for (std::size_t i = 0; i < candidates; ++i) {
    pc.candidates.push_back({"candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host", "0"});
  }
  pc.candidates_complete = complete;
  return pc;
}

TEST(CandidateExchange, ACompleteListNeedsNoRead) {
  Fixture f;
  // The flag in the starting resource settles it, so no answer needs to be scripted.
  f.rt.run(run_candidate_exchange(f.api, "s1", kParticipant, resource(2, true), f.signaling));
  EXPECT_TRUE(f.api->calls().empty());
}

TEST(CandidateExchange, ReadsOnWithTheCountItHas) {
  Fixture f;
  // Answers in turn: nothing new, fewer, two appended, complete.
  std::vector<v1::PeerConnection> answers{resource(2, false), resource(1, false), resource(4, false),
                                          resource(4, true)};
  std::vector<base::Clock::duration> at;
  const auto start = f.rt.clock().now();
  std::size_t n = 0;
  f.api->on_get_peer_connection = [&]() -> ApiResult<v1::PeerConnection> {
    at.push_back(f.rt.clock().now() - start);
    return answers[n++];
  };
  f.rt.run(run_candidate_exchange(f.api, "s1", kParticipant, resource(2, false), f.signaling));
  const std::string path = "get-pc s1/17/" + kPcId + " known=";
  // The second answer holds one candidate, fewer than the two known, and does not lower the count:
  // the third read still asks with 2. The four candidates of the third answer raise it for the
  // last read.
  EXPECT_EQ(f.api->calls(), (std::vector<std::string>{path + "2", path + "2", path + "2", path + "4"}));
  // A read that brought nothing new waits a little before the next; one
  // that brought candidates is followed at once.
  EXPECT_EQ(at, (std::vector<base::Clock::duration>{0s, 500ms, 1s, 1s}));
}

TEST(CandidateExchange, FailedReadsPauseAndTheSixthInARowEndsIt) {
  Fixture f;
  std::vector<base::Clock::duration> at;
  const auto start = f.rt.clock().now();
  f.api->on_get_peer_connection = [&]() -> ApiResult<v1::PeerConnection> {
    at.push_back(f.rt.clock().now() - start);
    if (at.size() == 1) return base::make_unexpected(service_error(503, "SESSION_UNAVAILABLE", 4s));
    // Two candidates are already known and the list is not complete, so this answer does nothing
    // but reset the failure count.
    if (at.size() == 6) return resource(2, false);  // five failures, then a success resets the count
    return base::make_unexpected(network_error());
  };
  f.rt.run(run_candidate_exchange(f.api, "s1", kParticipant, resource(2, false), f.signaling));
  // Calls 1 to 5 fail, call 6 succeeds, and calls 7 to 12 are the six failures in a row that end
  // the reading.
  EXPECT_EQ(at.size(), 12u);
  // The service's own delay of 4 s is followed here; the network error after it carries none and
  // waits one second, which puts the third call at 5 s.
  EXPECT_EQ(at[1], 4s);
  EXPECT_EQ(at[2], 5s);
  // Eleven reads failed but only the last failure is logged, at the point of giving up.
  EXPECT_EQ(f.logs.with_message("the session's later candidates were not read"),
            std::vector<std::string>{"INFO desktop_session::participant the session's later candidates were not "
                                     "read error=" + network_error().text()});
}

TEST(CandidateExchange, AGonePeerConnectionEndsItQuietly) {
  for (const char* reason : {"PEER_CONNECTION_NOT_FOUND", "PARTICIPANT_NOT_FOUND"}) {
    Fixture f;
    f.api->on_get_peer_connection = [&]() -> ApiResult<v1::PeerConnection> {
      return base::make_unexpected(service_error(404, reason));
    };
    f.rt.run(run_candidate_exchange(f.api, "s1", kParticipant, resource(0, false), f.signaling));
    EXPECT_EQ(f.api->count("get-pc"), 1u);
    // The thing being read is gone, which is a normal way to end: no retry, and nothing logged at
    // info or above.
    EXPECT_TRUE(f.logs.lines().empty());
  }
}

// ---- outgoing signals ----

peer::Signal outgoing(peer::SignalBody::Kind body) {
  peer::Signal s;
  s.peer_connection_id = peer::peer_connection_id_bytes(base::Uuid::parse(kPcId)->bytes());
  s.participant_id = kParticipant;
  s.body = peer::SignalBody{std::move(body)};
  return s;
}

TEST(OutgoingSignals, EachSignalIsOneRequestInQueueOrder) {
  Fixture f;
  auto [tx, rx] = base::unbounded<peer::Signal>();
  f.api->on_add_candidates = []() -> ApiResult<void> { return {}; };
  f.api->on_delete_peer_connection = []() -> ApiResult<void> { return {}; };
  tx.send_now(outgoing(peer::SignalBody::Candidate{"candidate:a", "0"}));
  tx.send_now(outgoing(peer::SignalBody::Candidate{"candidate:b", ""}));
  tx.send_now(outgoing(peer::SignalBody::Description{"sdp", peer::DescriptionType::offer}));
  tx.send_now(outgoing(peer::SignalBody::Candidate{"candidate:c", std::nullopt}));
  tx.send_now(outgoing(peer::SignalBody::CandidatesComplete{}));
  tx.send_now(outgoing(peer::SignalBody::ClosePeerConnection{}));
  // Drops the sender so that the queue ends once it is drained; otherwise the run below would go
  // on waiting for a seventh signal.
  tx = {};
  f.rt.run(send_outgoing_signals(rx, f.context));
  const std::string at = "s1/17/" + kPcId;
  // Six signals give five requests, because the description sends none. An empty media ID and a
  // missing one look the same on the wire: both leave out sdp_mid.
  EXPECT_EQ(f.api->calls(), (std::vector<std::string>{
                                "candidates " + at + R"( {"candidates":[{"candidate":"candidate:a","sdp_mid":"0"}]})",
                                "candidates " + at + R"( {"candidates":[{"candidate":"candidate:b"}]})",
                                "candidates " + at + R"( {"candidates":[{"candidate":"candidate:c"}]})",
                                "candidates " + at + R"( {"end_of_candidates":true})",
                                "delete-pc " + at,
                            }));
  EXPECT_TRUE(f.logs.lines().empty());
}

TEST(OutgoingSignals, AnUnavailableSessionHoldsBackLaterSignalsAndFailuresOnlyLog) {
  Fixture f;
  auto [tx, rx] = base::unbounded<peer::Signal>();
  int calls = 0;
  f.api->on_add_candidates = [&]() -> ApiResult<void> {
    ++calls;
    // Calls 1 and 2 are retried with the same signal, call 3 fails for good and drops it, and call
    // 4 carries the second signal.
    if (calls <= 2) return base::make_unexpected(service_error(503, "SESSION_UNAVAILABLE"));
    if (calls == 3) return base::make_unexpected(service_error(404, "PARTICIPANT_NOT_FOUND"));
    return {};
  };
  tx.send_now(outgoing(peer::SignalBody::Candidate{"candidate:a", "0"}));
  tx.send_now(outgoing(peer::SignalBody::Candidate{"candidate:b", "0"}));
  tx = {};
  const auto start = f.rt.clock().now();
  f.rt.run(send_outgoing_signals(rx, f.context));
  // Neither 503 names a delay, so each costs the default pause of one second; the final 404 costs
  // none.
  EXPECT_EQ(f.rt.clock().now() - start, 2s);
  const auto calls_made = f.api->calls();
  ASSERT_EQ(calls_made.size(), 4u);
  EXPECT_NE(calls_made[2].find("candidate:a"), std::string::npos);
  EXPECT_NE(calls_made[3].find("candidate:b"), std::string::npos);
  EXPECT_EQ(f.logs.with_message("a signal was not sent").size(), 1u);
  // Even a PARTICIPANT_NOT_FOUND does not end the participant from here: a lost signal is logged
  // and the sending goes on.
  EXPECT_EQ(f.context.end_reason->current(), std::nullopt);
}

// ---- new PeerConnections ----

TEST(NewPeerConnection, AbortedEveryTimeGivesUpQuietlyAfterThirtyOffers) {
  Fixture f;
  f.api->on_create_peer_connection = []() -> ApiResult<v1::PeerConnection> {
    return base::make_unexpected(service_error(409, "PEER_CONNECTION_ABORTED"));
  };
  const auto start = f.rt.clock().now();
  auto r = f.rt.run(start_new_peer_connection(f.context));
  // Running out of attempts returns no error. The pauses checked next add up to 1.55 s for the
  // five doubling ones and 24 s for the rest, 25.55 s in all.
  EXPECT_EQ(*r, std::nullopt);
  // 29 pauses between 30 offers: 50 ms doubling to a second.
  EXPECT_EQ(f.rt.clock().now() - start, 50ms + 100ms + 200ms + 400ms + 800ms + 24 * 1s);
  EXPECT_EQ(f.offers->made(), 30u);
  // Each attempt makes an offer with a link of its own, and the link of a refused offer must be
  // closed or thirty would stay open.
  for (const auto& link : f.offers->links()) EXPECT_TRUE(link->closed());
  EXPECT_TRUE(f.logs.lines().empty());
}

TEST(NewPeerConnection, PausesFollowTheKindOfFailure) {
  Fixture f;
  std::vector<base::Clock::duration> at;
  const auto start = f.rt.clock().now();
  f.api->on_create_peer_connection = [&]() -> ApiResult<v1::PeerConnection> {
    at.push_back(f.rt.clock().now() - start);
    switch (at.size()) {
      case 1:
        return base::make_unexpected(service_error(429, "RATE_LIMIT_EXCEEDED", 5s));
      case 2:
        return base::make_unexpected(service_error(429, "RATE_LIMIT_EXCEEDED"));
      case 3:
        return base::make_unexpected(network_error());
      default:
        return base::make_unexpected(service_error(400, "BAD_OFFER"));
    }
  };
  auto r = f.rt.run(start_new_peer_connection(f.context));
  // The task's result is itself an optional error: *r asks whether there is one, and **r is the
  // error.
  ASSERT_TRUE(*r);
  EXPECT_EQ(*service_reason(**r), "BAD_OFFER");
  // The pauses are 5 s as the service asks, 1 s for a rate limit without a delay, and 2 s for a
  // network error. The 400 is not retried, so the fourth call is the last.
  EXPECT_EQ(at, (std::vector<base::Clock::duration>{0s, 5s, 6s, 8s}));
  EXPECT_EQ(f.offers->made(), 4u);
  // A refused offer fails this run only; the participant stays joined.
  EXPECT_EQ(f.context.end_reason->current(), std::nullopt);
}

TEST(NewPeerConnection, AGoneSessionEndsTheParticipant) {
  Fixture f;
  f.api->on_create_peer_connection = []() -> ApiResult<v1::PeerConnection> {
    return base::make_unexpected(service_error(404, "SESSION_NOT_FOUND"));
  };
  auto r = f.rt.run(start_new_peer_connection(f.context));
  ASSERT_TRUE(*r);
  // Unlike a refused offer, a session that is gone ends the participant as well: without a text,
  // with the connection closed and the link of the offer just made closed too.
  EXPECT_EQ(f.context.end_reason->current(), EndReason(ParticipantEnd{}));
  EXPECT_TRUE(f.connection->is_closed());
  EXPECT_TRUE(f.offers->links()[0]->closed());
}

TEST(NewPeerConnection, WithoutAnOfferEachAttemptWaitsItsOwnSecond) {
  Fixture f;
  f.offers->fail_with = "no offer";
  const auto start = f.rt.clock().now();
  auto r = f.rt.run(start_new_peer_connection(f.context));
  EXPECT_EQ(*r, std::nullopt);
  // Thirty attempts take thirty seconds, so the last one has its second too, whereas aborted
  // offers pause only between attempts.
  EXPECT_EQ(f.rt.clock().now() - start, 30s);
  EXPECT_EQ(f.logs.with_message("no offer").size(), 30u);
  // Without an offer there is nothing to send, so the service is never asked.
  EXPECT_EQ(f.api->count("create-pc"), 0u);
}

TEST(NewPeerConnection, AStartedPeerConnectionReadsTheAgentsLaterCandidates) {
  Fixture f;
  f.api->on_create_peer_connection = [&]() -> ApiResult<v1::PeerConnection> { return resource(2, false); };
  f.api->on_get_peer_connection = [&]() -> ApiResult<v1::PeerConnection> { return resource(2, true); };
  auto r = f.rt.run(start_new_peer_connection(f.context));
  EXPECT_EQ(*r, std::nullopt);
  // The later candidates may still be unread when the start returns, so the runtime gets to finish
  // that work before the calls are counted.
  f.rt.run_until_idle();
  EXPECT_EQ(f.api->count("get-pc s1/17/" + kPcId + " known=2"), 1u);
}

// ---- supervision ----

TEST(Supervision, RequestsMadeDuringARunLeadToOneMoreRunAlsoWithoutSteps) {
  Fixture f;
  int runs = 0;
  f.api->on_create_peer_connection = [&]() -> ApiResult<v1::PeerConnection> {
    ++runs;
    if (runs == 1) return base::make_unexpected(service_error(429, "RATE_LIMIT_EXCEEDED", 5s));
    return base::make_unexpected(service_error(400, "BAD_OFFER"));
  };
  auto [steps_tx, steps_rx] = base::unbounded<transport::ContinuityStep>();
  steps_tx = {};  // no steps will come
  // The lambda captures nothing because its temporary object is gone before the coroutine ends.
  // The receiver is a by-value parameter and so lives in the coroutine's frame, where the
  // reference passed on stays valid.
  auto loop = f.rt.spawn([](const ParticipantContext& c, base::Receiver<transport::ContinuityStep> steps) -> base::Task<void> {
    co_await supervise_peer_connections(c, steps);
  }(f.context, std::move(steps_rx)));
  auto& notifier = f.signaling->new_peer_connection_notifier();
  notifier.notify_one();
  f.rt.run_until_idle();
  // The first attempt was told to wait 5 s, so the run is still in progress when the next requests
  // arrive.
  EXPECT_EQ(runs, 1);
  // Two more requests while the first run pauses.
  notifier.notify_one();
  // Lets the loop take note of the first request before the second is made.
  f.rt.run_until_idle();
  notifier.notify_one();
  // Ten seconds cover the 5 s pause. The second attempt then ends the first run with BAD_OFFER,
  // and the third is the whole of the further run.
  f.rt.advance(10s);
  EXPECT_EQ(runs, 3);  // the first run's two attempts, and one further run
  EXPECT_EQ(f.logs.with_message("no new PeerConnection").size(), 2u);
  // The step queue was closed from the start, yet the supervision goes on waiting for requests.
  EXPECT_FALSE(loop.is_finished());
}

// ---- the participant task ----

TEST(ParticipantTask, RelaysChannelsAndRecordsTheConnectionsClose) {
  Fixture f;
  auto [incoming_tx, incoming_rx] = base::unbounded<transport::IncomingChannel>();
  // A copy of the fixture's context that shares its end reason, so f.context shows what the task
  // records.
  auto context = std::make_shared<const ParticipantContext>(f.context);
  auto task = f.rt.spawn(run_participant_task(context, std::move(*f.outgoing), std::move(*f.events),
                                              std::move(incoming_tx)));
  auto watcher = f.context.end_reason->subscribe();
  f.rt.run_until_idle();
  EXPECT_FALSE(task.is_finished());
  // The close arrives as the connection's last event: the relay records it and returns, and that
  // ends the race and stops the other two coroutines.
  f.connection->close(transport::TransportError::webrtc("gone"));
  f.rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(f.context.end_reason->current(), EndReason(ParticipantEnd{"the connection closed: WebRTC: gone"}));
  // The task's end closes the channel queue for the session side.
  EXPECT_EQ(incoming_rx.try_recv().error(), base::TryRecvError::closed);
}

TEST(ParticipantTask, AnEarlierEndReasonStays) {
  Fixture f;
  auto [incoming_tx, incoming_rx] = base::unbounded<transport::IncomingChannel>();
  // Recorded before the task starts, as an end without text, so the close below comes second and
  // must not replace it.
  record_participant_error(*f.context.end_reason, service_error(404, "SESSION_NOT_FOUND"));
  auto context = std::make_shared<const ParticipantContext>(f.context);
  auto task = f.rt.spawn(run_participant_task(context, std::move(*f.outgoing), std::move(*f.events),
                                              std::move(incoming_tx)));
  f.connection->close(transport::TransportError::connection_closed());
  f.rt.run_until_idle();
  // The close still ends the task, even though its reason is not the one kept.
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(f.context.end_reason->current(), EndReason(ParticipantEnd{}));
}

}  // namespace
}  // namespace desktop::session
