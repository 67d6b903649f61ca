/*
 * Drives the participant and agent ends of signaling against fake links on a test runtime whose
 * clock the tests move by hand. The fixture builds both ends with the same test service and
 * authorization digest. A typical test calls start() to exchange descriptions, then authorize() to
 * deliver grants and let the greetings cross, and after that sends signals or emits link events.
 * Many refusals come back from handle_signal at once, while others arise later in the
 * PeerConnection's task, so tests run the runtime to idle before they look at a link, a log count
 * or the outgoing queue.
 */
#include "virtualdesktop/peer/link/signaling.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/race.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/peer/link/peer_connection.h"
#include "virtualdesktop/peer/link/testing/carry_frame.h"
#include "virtualdesktop/peer/link/testing/fake_link.h"
#include "virtualdesktop/peer/link/testing/test_service.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::peer {
namespace {

using base::testing::TestRuntime;
using testing::FakeLink;
using testing::Grant;
using base::testing::LogCapture;
using testing::sdp_with_fingerprint;
using transport::ConnectionEvent;
using transport::IncomingChannel;

// Both ends' connections are set up with this number and body_signal() uses it by default, so a
// signal carrying any other value, such as 8 in the table test, is refused as belonging to another
// connection.
constexpr std::uint64_t kParticipant = 7;
constexpr std::string_view kSessionType = "marquen.norla.session.v1";

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

// Ids made from different numbers differ in all sixteen bytes. pc(1) is sixteen bytes of value 1,
// which the wrong-length cases below build on.
PeerConnectionId pc(std::uint8_t n) { return filled<16>(n); }

// One side of the conversation. Nothing drains the two receivers in the background: a test or
// relay() has to take signals out of `outgoing`, and channel events stay in `events` until a test
// reads them.
struct End {
  std::shared_ptr<transport::Connection> connection;
  base::Receiver<ConnectionEvent> events;
  std::shared_ptr<Signaling> signaling;
  base::Receiver<Signal> outgoing;
};

// Builds a signal that carries a body and leaves the optional member before it unset. The
// participant argument exists so that a case can name a foreign connection while the rest stays
// valid.
Signal body_signal(const PeerConnectionId& id, SignalBody::Kind body, std::uint64_t participant = kParticipant) {
  return Signal{peer_connection_id_bytes(id), participant, std::nullopt, SignalBody{std::move(body)}};
}

// The leading 1 is framing and does not reach the reader: writing {1, 'x'} through exchange()
// gives back just "x" at the other end.
base::Bytes one_byte_frame(char c) {
  const std::uint8_t f[2] = {1, static_cast<std::uint8_t>(c)};
  return base::Bytes::copy_from(std::span<const std::uint8_t>(f));
}

// A peer-opened channel's first envelopes as the agent's transport writes
// them: the open (sequence 1), then one-byte frames.
base::Bytes agent_envelope(std::uint64_t sequence) {
  // Channel and epoch stay at 1 throughout, and 1 is also the epoch the first greeting on a
  // connection announces, so these envelopes fit a first PeerConnection but not its replacement.
  tv1::Envelope e;
  e.channel_id = 1;
  e.sequence = sequence;
  e.origin_epoch = 1;
  if (sequence == 1) {
    e.set_open(tv1::ChannelOpen{std::string(kSessionType), 65536});
  } else {
    // The letter follows from the sequence number, so a lost or reordered frame shows up in the
    // collected text: 2 gives 'c', 25 gives 'z', 26 gives 'a' again.
    e.set_data(one_byte_frame(static_cast<char>('a' + sequence % 26)));
  }
  tv1::Packet p;
  p.set_envelope(std::move(e));
  return p.encode();
}

// Member order matters here. The runtime comes before everything that uses its executor or clock,
// and the digest and agent key come before the two ends because make() reads them while those
// members are being initialized. Destruction goes the other way, so the runtime outlives the ends.
class SignalingTest : public ::testing::Test {
 protected:
  LogCapture logs;
  TestRuntime rt;
  testing::TestService service{base::shared_clock_of(rt.executor())};
  // Both ends start with this as their current participant authorization, and grant() names the
  // same one, so a default grant is usable at once instead of being parked.
  AuthorizationDigest digest = filled<32>(0x11);
  // Shared between the ends: the agent signs with it and the participant is given its public half.
  // It must exist before either end is made.
  std::shared_ptr<ParticipantSigner> agent_key = ParticipantSigner::generate();
  End participant = make(SignalingRole::participant);
  End agent = make(SignalingRole::agent);

  ~SignalingTest() override {
    // Closing merely asks the tasks to stop; the run to idle afterwards lets them finish while the
    // runtime and the fake links still exist. Some tests have already closed the participant, so
    // close() has to bear being called twice.
    participant.signaling->close();
    agent.signaling->close();
    rt.run_until_idle();
  }

  End make(SignalingRole role) {
    const bool p = role == SignalingRole::participant;
    // The two ends need different instance values, and the same value must go into an end's
    // connection settings and its signaling settings.
    const auto instance = filled<16>(p ? 0x31 : 0x32);
    auto [connection, events] = transport::Connection::create(
        rt.executor(), transport::ConnectionSettings{transport::SessionChannelTypes::shared(), kParticipant,
                                                     base::Bytes::copy_from(std::span<const std::uint8_t>(instance)),
                                                     p ? transport::kParticipantRole : transport::kAnsweringRole});
    // The sides are not symmetric: the participant gets a fresh signing key and the agent's public
    // key to expect, whereas the agent signs with the shared key and is given no expected peer
    // key.
    SignalingSettings settings{std::string(testing::kMachine), std::string(testing::kSession), service.trust(),
                               p ? ParticipantSigner::generate() : agent_key, std::nullopt, instance, role,
                               p ? std::optional(agent_key->public_key()) : std::nullopt};
    // The connection is handed over without a move because the End returned below still needs it;
    // both then refer to the same object.
    auto created = Signaling::create(rt.executor(), std::move(settings), connection, digest);
    return End{std::move(connection), std::move(events), std::move(created.signaling), std::move(created.outgoing)};
  }

  // A grant that both ends accept after start(): 0xA1 and 0xB2 are the fingerprints start() puts
  // into the offer and the answer. Lease and expiry keep their defaults, and tests change single
  // fields to provoke one particular outcome.
  Grant grant(const PeerConnectionId& id) const {
    return Grant{kParticipant, id, testing::fingerprint_of(0xA1), testing::fingerprint_of(0xB2), digest};
  }

  // Passes the signals of each end to the other, as the service would, until
  // none is left; what went each way is kept.
  void relay() {
    for (;;) {
      // Tasks run first so that whatever they want to send is already queued. Handling a signal
      // can wake a task that sends another, which is why the loop ends only after a pass that
      // found both queues empty following a fresh run.
      rt.run_until_idle();
      bool any = false;
      while (auto s = participant.outgoing.try_recv()) {
        // The copy has to be taken before the signal is moved into handle_signal.
        to_agent.push_back(*s);
        (void)agent.signaling->handle_signal(std::move(*s));
        any = true;
      }
      while (auto s = agent.outgoing.try_recv()) {
        to_participant.push_back(*s);
        (void)participant.signaling->handle_signal(std::move(*s));
        any = true;
      }
      if (!any) return;
    }
  }

  struct Links {
    std::shared_ptr<FakeLink> participant, agent;
  };

  // Both ends of a PeerConnection up to (not including) its authorization.
  Links start(const PeerConnectionId& id) {
    // The links are a connected pair, so what one end sends on a lane arrives at the other.
    // Signals do not travel this way; they go through relay().
    auto [a, b] = FakeLink::pair();
    EXPECT_TRUE(participant.signaling->insert_link(id, a.link, std::move(a.events), {}));
    EXPECT_TRUE(agent.signaling->insert_link(id, b.link, std::move(b.events), {}));
    // The agent's answer is emitted here by hand, not as a reaction to the offer. The fingerprints
    // must match those in grant(), or the later authorization fails.
    a.link->emit(PeerConnectionEvent::LocalDescription{sdp_with_fingerprint(0xA1), true});
    b.link->emit(PeerConnectionEvent::LocalDescription{sdp_with_fingerprint(0xB2), false});
    a.link->open_all_lanes();
    b.link->open_all_lanes();
    relay();
    return {a.link, b.link};
  }

  void authorize(const PeerConnectionId& id, const Grant& g) {
    // Both ends get their own signal with equal terms, as neither can greet before it is
    // authorized. The relay afterwards runs the tasks until the greetings have crossed the paired
    // links.
    EXPECT_TRUE(participant.signaling->handle_signal(testing::authorization_signal(id, kParticipant, service.grant(g))));
    EXPECT_TRUE(agent.signaling->handle_signal(testing::authorization_signal(id, kParticipant, service.grant(g))));
    relay();
  }

  // A frame from one end's channel reaches the other end.
  std::optional<base::Bytes> exchange(End& from, End& to) {
    // Frozen time keeps the exchange from moving the clock, so lease and greeting deadlines stay
    // where the test put them.
    auto r = rt.run(testing::carry_frame(from.connection, to.events, std::string(kSessionType), one_byte_frame('x')),
                    TestRuntime::Time::frozen);
    // A run that gave no result and a carry that delivered nothing both come out as nullopt, which
    // fails a comparison with the expected bytes.
    return r ? *r : std::nullopt;
  }

  bool notified_within(std::chrono::milliseconds limit) {
    auto r = rt.run(base::timeout(limit, participant.signaling->new_peer_connection_notifier().notified()));
    // Two layers have to hold a value: the outer one is the run's own result, the inner one is
    // empty when the timeout came before the notification.
    return r && r->has_value();
  }

  std::vector<Signal> to_agent, to_participant;
};

// Picks the hello packets out of what a link sent on the binding lane, in sending order. A
// complete greeting leaves two per end, its own greeting and its answer to the other's; packets of
// other kinds, such as passed-on authorizations, are skipped.
std::vector<tv1::Hello> hellos(const FakeLink& link) {
  std::vector<tv1::Hello> out;
  for (auto& p : link.sent(kBindingLane)) {
    if (p.has_hello()) out.push_back(*p.hello());
  }
  return out;
}

// Follows one PeerConnection from descriptions to authorization, greeting and channel data in both
// directions, then puts a second on the same participant connection to show that the epoch belongs
// to the connection and goes from 1 to 2.
TEST_F(SignalingTest, GreetedPeerConnectionCarriesChannelsAndTheNextOneTakesTheNextEpoch) {
  auto links = start(pc(1));
  // The offer went to the agent and the answer came back; each end's fake
  // stack was given the other's description.
  ASSERT_EQ(links.agent->descriptions().size(), 1u);
  EXPECT_TRUE(links.agent->descriptions()[0].second);
  ASSERT_EQ(links.participant->descriptions().size(), 1u);
  EXPECT_FALSE(links.participant->descriptions()[0].second);
  EXPECT_TRUE(hellos(*links.participant).empty());  // nothing before the authorization

  authorize(pc(1), grant(pc(1)));
  auto greeting = hellos(*links.participant);
  ASSERT_EQ(greeting.size(), 2u);  // greeting and answer
  EXPECT_EQ(greeting[0].epoch, 1u);
  EXPECT_EQ(hellos(*links.agent).size(), 2u);
  EXPECT_EQ(exchange(participant, agent), base::Bytes::copy_from("x"));
  EXPECT_EQ(exchange(agent, participant), base::Bytes::copy_from("x"));
  EXPECT_EQ(participant.signaling->hand_over_authorization().size(), 1u);

  // A replacement on the same connection announces the following epoch.
  auto [c, unused] = FakeLink::pair();
  ASSERT_TRUE(participant.signaling->insert_link(pc(2), c.link, std::move(c.events), {}));
  c.link->emit(PeerConnectionEvent::LocalDescription{sdp_with_fingerprint(0xA1), true});
  // Opening the binding lane is enough for a greeting to go out; the other lanes stay shut here.
  c.link->emit(PeerConnectionEvent::LaneOpen{kBindingLane});
  ASSERT_TRUE(participant.signaling->handle_signal(testing::authorization_signal(pc(2), kParticipant,
                                                                                 service.grant(grant(pc(2))))));
  rt.run_until_idle();
  auto second = hellos(*c.link);
  // Just the participant's own greeting. The far half of this pair was not given to any signaling,
  // so no hello arrives that would need an answer.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].epoch, 2u);
}

// Covers the limit of four entries, the checks made on an incoming signal before it reaches a
// PeerConnection, and the freeing of an entry once its PeerConnection has ended.
TEST_F(SignalingTest, TableAdmitsFourPeerConnectionsAndChecksEverySignal) {
  std::vector<std::shared_ptr<FakeLink>> links;
  for (std::uint8_t n = 1; n <= 4; ++n) {
    auto made = FakeLink::create();
    ASSERT_TRUE(participant.signaling->insert_link(pc(n), made.link, std::move(made.events), {}));
    links.push_back(made.link);
  }
  auto fifth = FakeLink::create();
  EXPECT_EQ(participant.signaling->insert_link(pc(5), fifth.link, std::move(fifth.events), {}).error().text,
            "too many PeerConnections");
  // A refused insert still closes the link it was handed, so the caller has no open link left to
  // clean up.
  EXPECT_TRUE(fifth.link->closed());

  struct Case {
    const char* name;
    End* end;
    Signal signal;
    std::string_view refusal;  // empty: accepted
  };
  std::vector<Case> cases;
  auto with_id = [](std::size_t n) {
    Signal s = body_signal(pc(1), SignalBody::CandidatesComplete{});
    // Sixteen of these bytes would be pc(1), which is in the table, so length alone is what makes
    // the 15- and 17-byte ids wrong.
    s.peer_connection_id = base::Bytes::from_vector(std::vector<std::uint8_t>(n, 1));
    return s;
  };
  cases.push_back({"15-byte id", &participant, with_id(15), "PeerConnection id"});
  cases.push_back({"17-byte id", &participant, with_id(17), "PeerConnection id"});
  cases.push_back({"another connection", &participant, body_signal(pc(1), SignalBody::CandidatesComplete{}, 8),
                   "signal of another connection"});
  Signal empty = body_signal(pc(1), SignalBody::CandidatesComplete{});
  empty.body.reset();
  cases.push_back({"no body", &participant, empty, "empty signal"});
  cases.push_back({"offer to the participant", &participant,
                   body_signal(pc(1), SignalBody::Description{"v=0", DescriptionType::offer}),
                   "description of the wrong type"});
  // A signal for an id that is not in the table is dropped and still counts as success; the
  // candidate must not land on some other PeerConnection, as the checks on the first link confirm.
  cases.push_back({"unknown PeerConnection", &participant, body_signal(pc(9), SignalBody::Candidate{"candidate:1", std::nullopt}),
                   ""});
  cases.push_back({"end of candidates", &participant, body_signal(pc(1), SignalBody::CandidatesComplete{}), ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.end->signaling->handle_signal(c.signal);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r);
    } else {
      EXPECT_EQ(r.error().text, c.refusal);
    }
  }
  // Five of the seven cases name a refusal, and each refusal is logged once. The two accepted ones
  // add nothing to the count.
  EXPECT_EQ(logs.count("signal refused"), 5u);
  rt.run_until_idle();
  // After the run the first link has seen neither the misdirected candidate nor the offer of the
  // wrong type.
  EXPECT_TRUE(links[0]->candidates().empty());
  EXPECT_TRUE(links[0]->descriptions().empty());

  // An answer reaching an agent is refused the same way.
  auto made = FakeLink::create();
  // The agent has a table of its own, so pc(1) is free there although the participant's table is
  // full and holds that id.
  ASSERT_TRUE(agent.signaling->insert_link(pc(1), made.link, std::move(made.events), {}));
  EXPECT_EQ(agent.signaling->handle_signal(body_signal(pc(1), SignalBody::Description{"v=0", DescriptionType::answer}))
                .error()
                .text,
            "description of the wrong type");

  auto again = FakeLink::create();
  // pc(4) is in use and the table is full as well. The limit is what gets reported, so it takes
  // precedence over the duplicate check; the duplicate message appears further down, once there is
  // room.
  EXPECT_EQ(participant.signaling->insert_link(pc(4), again.link, std::move(again.events), {}).error().text,
            "too many PeerConnections");
  // Once one has ended a new one is admitted.
  ASSERT_TRUE(participant.signaling->handle_signal(body_signal(pc(4), SignalBody::ClosePeerConnection{})));
  // The close is carried out by the PeerConnection's task, so the task must run before the link
  // and the count are looked at.
  rt.run_until_idle();
  EXPECT_TRUE(links[3]->closed());
  EXPECT_EQ(participant.signaling->peer_connection_count(), 3u);
  auto dup = FakeLink::create();
  EXPECT_EQ(participant.signaling->insert_link(pc(1), dup.link, std::move(dup.events), {}).error().text,
            "PeerConnection id in use");
  auto later = FakeLink::create();
  // An id may be used again after the PeerConnection that held it has ended.
  EXPECT_TRUE(participant.signaling->insert_link(pc(4), later.link, std::move(later.events), {}));
}

// The limit is on candidates accepted for one PeerConnection: numbers 0 to 63 pass, and number 64,
// the sixty-fifth, is refused and ends it.
TEST_F(SignalingTest, SixtyFourCandidatesPassAndTheNextClosesThePeerConnection) {
  auto made = FakeLink::create();
  ASSERT_TRUE(participant.signaling->insert_link(pc(1), made.link, std::move(made.events), {}));
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(participant.signaling->handle_signal(
        body_signal(pc(1), SignalBody::Candidate{"candidate:" + std::to_string(i), i == 0 ? std::optional<std::string>("0") : std::nullopt})));
  }
  // handle_signal only queues a candidate for the task, so the link has them after this run.
  rt.run_until_idle();
  ASSERT_EQ(made.link->candidates().size(), 64u);
  EXPECT_EQ(made.link->candidates()[0], (std::pair<std::string, std::string>{"candidate:0", "0"}));
  EXPECT_FALSE(made.link->closed());
  // Unlike a malformed candidate, one too many is reported to the caller directly. The link closes
  // on the next run, and its candidate count stays at 64 because the extra one was not passed on.
  EXPECT_EQ(participant.signaling->handle_signal(body_signal(pc(1), SignalBody::Candidate{"candidate:64", std::nullopt})).error().text,
            "too many candidates");
  rt.run_until_idle();
  EXPECT_TRUE(made.link->closed());
  EXPECT_EQ(made.link->candidates().size(), 64u);
}

// Checks length and line breaks. A candidate of 4097 bytes, or one with a carriage return or line
// feed in it, ends the PeerConnection, while 4096 bytes with a 64-byte media id goes through.
TEST_F(SignalingTest, RemoteCandidatesAreCheckedBeforeTheStackSeesThem) {
  for (const std::string& bad : {std::string(4097, 'c'), std::string("candidate:1\r"), std::string("cand\nidate")}) {
    auto made = FakeLink::create();
    // pc(1) can be inserted again on each pass because the bad candidate ended the previous one.
    ASSERT_TRUE(participant.signaling->insert_link(pc(1), made.link, std::move(made.events), {}));
    // The signal itself is accepted. The candidate text is checked later in the task, so the
    // failure appears as a log entry and a closed link, not as an error here.
    ASSERT_TRUE(participant.signaling->handle_signal(body_signal(pc(1), SignalBody::Candidate{bad, std::nullopt})));
    rt.run_until_idle();
    EXPECT_TRUE(made.link->candidates().empty());
    EXPECT_TRUE(made.link->closed());
  }
  EXPECT_EQ(logs.count("PeerConnection failed", "protocol violation: candidate"), 3u);
  auto made = FakeLink::create();
  ASSERT_TRUE(participant.signaling->insert_link(pc(1), made.link, std::move(made.events), {}));
  ASSERT_TRUE(participant.signaling->handle_signal(
      body_signal(pc(1), SignalBody::Candidate{std::string(4096, 'c'), std::string(64, 'm')})));
  rt.run_until_idle();
  EXPECT_EQ(made.link->candidates().size(), 1u);
}

// A later authorization from the service is passed to the agent over the binding lane, but just
// when its lease ends later than the current one. A repeat is accepted without effect.
TEST_F(SignalingTest, RenewalsReachThePeerOnlyWithALaterLease) {
  auto links = start(pc(1));
  // Room for a later lease within the same participant authorization's life.
  Grant first = grant(pc(1));
  first.expiry = std::chrono::seconds(60);
  authorize(pc(1), first);
  // Counts authorizations the participant wrote to the binding lane. The first one is not among
  // them, as the agent got its own from the service, so the count is still 0 after authorize().
  auto renewals = [&] {
    std::size_t n = 0;
    for (auto& p : links.participant->sent(kBindingLane)) n += p.has_authorization();
    return n;
  };
  // The same lease again: dropped.
  ASSERT_TRUE(participant.signaling->handle_signal(
      testing::authorization_signal(pc(1), kParticipant, service.grant(first))));
  relay();
  EXPECT_EQ(renewals(), 0u);

  Grant later = first;
  // The lease alone moves. The participant digest is unchanged, so shifting the expiry too would
  // end the PeerConnection instead of renewing it.
  later.lease += std::chrono::seconds(1);
  // Kept in a variable so that what both ends hand over can be compared with exactly this grant.
  const auto renewed = service.grant(later);
  auto accepted = participant.signaling->handle_signal(testing::authorization_signal(pc(1), kParticipant, renewed));
  ASSERT_TRUE(accepted) << accepted.error().text;
  relay();
  EXPECT_EQ(renewals(), 1u);
  // The agent took it over the link as its own current one.
  auto agent_current = agent.signaling->hand_over_authorization();
  ASSERT_EQ(agent_current.size(), 1u);
  EXPECT_EQ(agent_current[0], renewed);
  EXPECT_EQ(participant.signaling->hand_over_authorization().at(0), renewed);
  EXPECT_EQ(exchange(participant, agent), base::Bytes::copy_from("x"));
}

// Pins down the renewal rule by changing one thing at a time. The lease must end strictly later,
// the PeerConnection and both certificates must stay the same, and the expiry may move only
// together with a new participant digest, and then never to an earlier time.
TEST(RenewalAllowed, ALaterLeaseForTheSamePeerConnectionAndCertificates) {
  VerifiedPeerAuthorization stored;
  stored.peer_connection_id = filled<16>(1);
  stored.participant_fingerprint_sha256 = filled<32>(2);
  stored.agent_fingerprint_sha256 = filled<32>(3);
  stored.participant_authorization_sha256 = filled<32>(4);
  stored.expires_at = WallTime{1000};
  stored.lease_expires_at = WallTime{2000};
  struct Case {
    const char* name;
    std::function<void(VerifiedPeerAuthorization&)> change;
    bool allowed;
  };
  // Applied in the cases about other fields too, so that a refusal there can be put down to the
  // field under test and not to an unchanged lease.
  const auto later_lease = [](VerifiedPeerAuthorization& a) { a.lease_expires_at = WallTime{2001}; };
  const auto other_digest = [](VerifiedPeerAuthorization& a) { a.participant_authorization_sha256 = filled<32>(5); };
  const Case cases[] = {
      {"later lease", later_lease, true},
      {"same lease", [](VerifiedPeerAuthorization&) {}, false},
      {"earlier lease", [](VerifiedPeerAuthorization& a) { a.lease_expires_at = WallTime{1999}; }, false},
      {"another PeerConnection",
       [&](VerifiedPeerAuthorization& a) { later_lease(a); a.peer_connection_id = filled<16>(9); }, false},
      {"another participant certificate",
       [&](VerifiedPeerAuthorization& a) { later_lease(a); a.participant_fingerprint_sha256 = filled<32>(9); }, false},
      {"another agent certificate",
       [&](VerifiedPeerAuthorization& a) { later_lease(a); a.agent_fingerprint_sha256 = filled<32>(9); }, false},
      {"same participant authorization, later expiry",
       [&](VerifiedPeerAuthorization& a) { later_lease(a); a.expires_at = WallTime{1001}; }, false},
      {"renewed participant authorization, later expiry",
       [&](VerifiedPeerAuthorization& a) { later_lease(a); other_digest(a); a.expires_at = WallTime{1001}; }, true},
      {"renewed participant authorization, same expiry",
       [&](VerifiedPeerAuthorization& a) { later_lease(a); other_digest(a); }, true},
      {"renewed participant authorization, earlier expiry",
       [&](VerifiedPeerAuthorization& a) { later_lease(a); other_digest(a); a.expires_at = WallTime{999}; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case; changes from one do not carry over into the next.
    auto renewed = stored;
    c.change(renewed);
    EXPECT_EQ(renewal_allowed(renewed, stored), c.allowed) << c.name;
  }
}

// The PeerConnection task given commands directly, as the table gives them.
TEST_F(SignalingTest, ARenewalBeforeAnyAuthorizationEndsThePeerConnection) {
  auto made = FakeLink::create();
  // Both channels are made by the test, so it can send a command the table would not send at this
  // point and read the notice the table would otherwise receive.
  auto [commands, command_rx] = base::unbounded<PeerConnectionCommand>();
  auto [notice_tx, notices] = base::unbounded<PeerNotice>();
  const auto instance = filled<16>(0x41);
  auto shared = std::make_shared<PeerConnectionShared>(
      rt.executor(),
      PeerConnectionSetup{SignalingRole::participant, pc(1), kParticipant,
                          base::Bytes::copy_from(std::span<const std::uint8_t>(instance)), 1, std::nullopt,
                          ParticipantSigner::generate(), service.trust(), made.link, participant.connection,
                          std::move(notice_tx)});
  auto task = rt.spawn(run_peer_connection(shared, {}, std::move(command_rx), std::move(made.events)));
  VerifiedPeerAuthorization record;
  // Only the id is filled in. The task has to reject the renewal because nothing was authorized
  // before it, whatever the rest of the record says.
  record.peer_connection_id = pc(1);
  commands.send_now(PeerConnectionCommand{PeerConnectionCommand::RenewedAuthorization{record, {}}});
  rt.run_until_idle();
  // The command sender is still alive here, so the task ended because of the failure and not
  // because its commands ran out.
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(made.link->closed());
  EXPECT_EQ(logs.count("PeerConnection failed", "not authorized: renewal before authorization"), 1u);
  auto ended = notices.try_recv();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(std::holds_alternative<PeerNotice::Ended>(ended->kind));
  // `failed` separates this from an ordinary close; in the other tests a failure is what makes the
  // service hear of the end.
  EXPECT_TRUE(std::get<PeerNotice::Ended>(ended->kind).failed);
}

// The counterpart in a running PeerConnection of the "same participant authorization, later
// expiry" case above.
TEST_F(SignalingTest, ARenewalThatMovesTheExpiryOfTheSameParticipantAuthorizationEndsThePeerConnection) {
  auto links = start(pc(1));
  authorize(pc(1), grant(pc(1)));
  Grant moved = grant(pc(1));
  // The later lease would be welcome by itself. Moving the expiry by the same second under the
  // same digest is what breaks the rule.
  moved.lease += std::chrono::seconds(1);
  moved.expiry += std::chrono::seconds(1);
  // The grant verifies, so handle_signal accepts it. Comparison with the current authorization
  // happens in the task, which then fails.
  ASSERT_TRUE(participant.signaling->handle_signal(
      testing::authorization_signal(pc(1), kParticipant, service.grant(moved))));
  rt.run_until_idle();
  EXPECT_TRUE(links.participant->closed());
  EXPECT_EQ(logs.count("PeerConnection failed", "not authorized: renewal"), 1u);
}

// start() has already delivered the agent's answer. Another one ends the PeerConnection even
// though its type is right and its fingerprint is the same.
TEST_F(SignalingTest, ASecondRemoteDescriptionEndsThePeerConnection) {
  auto links = start(pc(1));
  ASSERT_EQ(links.participant->descriptions().size(), 1u);
  ASSERT_TRUE(participant.signaling->handle_signal(
      body_signal(pc(1), SignalBody::Description{sdp_with_fingerprint(0xB2), DescriptionType::answer})));
  rt.run_until_idle();
  EXPECT_TRUE(links.participant->closed());
  EXPECT_EQ(logs.count("PeerConnection failed", "protocol violation: second remote description"), 1u);
}

TEST_F(SignalingTest, AFullBindingLaneEndsThePeerConnection) {
  auto links = start(pc(1));
  // Set after start() and before the authorization, so the greeting is the first packet to meet
  // the full lane. A failed send there is not retried; it ends the PeerConnection.
  links.participant->set_full(true);
  ASSERT_TRUE(participant.signaling->handle_signal(
      testing::authorization_signal(pc(1), kParticipant, service.grant(grant(pc(1))))));
  rt.run_until_idle();
  EXPECT_TRUE(links.participant->closed());
  EXPECT_EQ(logs.count("PeerConnection failed", "WebRTC: binding data channel full"), 1u);
}

// A local description leads to an attestation, and one PeerConnection may have one. The second
// description is identical to the first, which shows that repetition alone is enough to close the
// link.
TEST_F(SignalingTest, ASecondAttestationClosesTheNativeSide) {
  auto made = FakeLink::create();
  ASSERT_TRUE(participant.signaling->insert_link(pc(1), made.link, std::move(made.events), {}));
  made.link->emit(PeerConnectionEvent::LocalDescription{sdp_with_fingerprint(0xA1), true});
  rt.run_until_idle();
  EXPECT_FALSE(made.link->closed());
  made.link->emit(PeerConnectionEvent::LocalDescription{sdp_with_fingerprint(0xA1), true});
  rt.run_until_idle();
  EXPECT_TRUE(made.link->closed());
  EXPECT_EQ(logs.count("attestation failed", "not authorized: second attestation"), 1u);
}

// An agent does not take an authorization relayed by the participant as its first: it must have
// had one from the service. Neither a valid nor an invalid relayed one closes the link.
TEST_F(SignalingTest, AuthorizationPassedOnBeforeTheFirstFromTheServiceIsIgnored) {
  auto made = FakeLink::create();
  ASSERT_TRUE(agent.signaling->insert_link(pc(1), made.link, std::move(made.events), {}));
  // The call succeeds although nothing is stored, as the empty hand-over on the next line shows.
  EXPECT_TRUE(agent.signaling->apply_peer_authorization(pc(1), service.grant(grant(pc(1))), false));
  EXPECT_TRUE(agent.signaling->hand_over_authorization().empty());
  // A passed-on one that does not verify is only logged.
  auto forged = service.grant(grant(pc(1)));
  forged.key_id = "another key";
  EXPECT_TRUE(agent.signaling->apply_peer_authorization(pc(1), forged, false));
  // The count is taken after both calls, so the valid but premature authorization left no such
  // entry; the one with the changed key id did.
  EXPECT_EQ(logs.count("an authorization the participant passed on was ignored"), 1u);
  rt.run_until_idle();
  EXPECT_FALSE(made.link->closed());
}

// An authorization from the service with a bad signature is fatal, in contrast to a passed-on one
// that fails to verify: the caller gets an error, the link closes and the table entry goes away.
TEST_F(SignalingTest, CorruptSignatureClosesThePeerConnection) {
  auto made = FakeLink::create();
  ASSERT_TRUE(participant.signaling->insert_link(pc(1), made.link, std::move(made.events), {}));
  auto signed_authorization = service.grant(grant(pc(1)));
  std::vector<std::uint8_t> sig(signed_authorization.signature.span().begin(), signed_authorization.signature.span().end());
  // Flipping one bit keeps the signature's length, so the refusal comes from checking its
  // contents.
  sig[10] ^= 1;
  signed_authorization.signature = base::Bytes::from_vector(sig);
  auto r = participant.signaling->handle_signal(testing::authorization_signal(pc(1), kParticipant, signed_authorization));
  EXPECT_EQ(r.error().text, "authorization signature");
  rt.run_until_idle();
  EXPECT_TRUE(made.link->closed());
  EXPECT_EQ(participant.signaling->peer_connection_count(), 0u);
}

// An authorization may arrive before the participant authorization it names. It is then parked for
// up to five seconds, and the current digest and the one before it count as known. The whole test
// covers ten seconds, which stays below the fifteen-second greeting limit that would also close
// these links.
TEST_F(SignalingTest, ParkedAuthorizationWaitsFiveSecondsForItsParticipantAuthorization) {
  const auto renewed_digest = filled<32>(0x22);
  Grant ahead = grant(pc(1));
  // The ends know just 0x11 so far, so a grant naming 0x22 has to wait.
  ahead.participant_digest = renewed_digest;
  const Grant old_digest = grant(pc(2));
  std::vector<FakeLink::Made> made;
  for (std::uint8_t n = 1; n <= 2; ++n) {
    made.push_back(FakeLink::create());
    ASSERT_TRUE(participant.signaling->insert_link(pc(n), made.back().link, std::move(made.back().events), {}));
  }
  // One arrives with its participant authorization in time, one never does.
  ASSERT_TRUE(participant.signaling->handle_signal(testing::authorization_signal(pc(1), kParticipant, service.grant(ahead))));
  EXPECT_TRUE(participant.signaling->hand_over_authorization().empty());
  rt.advance(std::chrono::seconds(4));
  // The digest arrives at four seconds, and the parked authorization takes effect at once, without
  // a new signal.
  participant.signaling->apply_participant_authorization(renewed_digest);
  EXPECT_EQ(participant.signaling->hand_over_authorization().size(), 1u);
  // This reaches the five-second mark of the first wait. The link staying open shows that the
  // deadline no longer applies once the digest has come.
  rt.advance(std::chrono::seconds(1));
  EXPECT_FALSE(made[0].link->closed());

  // The digest before the current one still counts.
  ASSERT_TRUE(participant.signaling->handle_signal(
      testing::authorization_signal(pc(2), kParticipant, service.grant(old_digest))));
  EXPECT_EQ(participant.signaling->hand_over_authorization().size(), 2u);

  // Now the authorization two renewals back is one that never comes.
  participant.signaling->apply_participant_authorization(filled<32>(0x33));
  auto made3 = FakeLink::create();
  ASSERT_TRUE(participant.signaling->insert_link(pc(3), made3.link, std::move(made3.events), {}));
  ASSERT_TRUE(participant.signaling->handle_signal(
      testing::authorization_signal(pc(3), kParticipant, service.grant(grant(pc(3))))));
  // One millisecond short of the deadline the link is still open; the next step lands exactly on
  // 5000 ms and closes it.
  rt.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(made3.link->closed());
  rt.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(made3.link->closed());
  EXPECT_EQ(logs.count("an authorization names a participant authorization that never came"), 1u);
  EXPECT_FALSE(made[0].link->closed());
}

// The certificate fingerprint in the grant has to match the one in the answer that was received.
// On a mismatch no greeting is sent, and the service gets a request to close the PeerConnection.
TEST_F(SignalingTest, WrongAgentFingerprintEndsThePeerConnectionAndTellsTheService) {
  auto links = start(pc(1));
  Grant g = grant(pc(1));
  g.agent_fingerprint = testing::fingerprint_of(0xC3);  // not the one of the agent's answer
  ASSERT_TRUE(participant.signaling->handle_signal(testing::authorization_signal(pc(1), kParticipant, service.grant(g))));
  rt.run_until_idle();
  EXPECT_TRUE(links.participant->closed());
  EXPECT_TRUE(hellos(*links.participant).empty());
  EXPECT_EQ(logs.count("PeerConnection failed", "not authorized: fingerprint"), 1u);
  // relay() inside start() emptied this queue, so the first signal found here is the one caused by
  // the failure.
  auto out = participant.outgoing.try_recv();
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<SignalBody::ClosePeerConnection>(out->body->kind));
  EXPECT_EQ(out->peer_connection_id, peer_connection_id_bytes(pc(1)));
}

// Packets that arrive before the greeting are held back up to a limit and then handed on in
// arrival order. This fills the allowance exactly; the test of excess early data goes one further.
TEST_F(SignalingTest, EarlyPacketsWaitForTheGreetingInOrder) {
  auto links = start(pc(1));
  for (std::uint64_t seq = 1; seq <= kMaxEarlyPackets; ++seq) {
    links.participant->emit(PeerConnectionEvent::Message{kMetadataLane, agent_envelope(seq)});
  }
  authorize(pc(1), grant(pc(1)));
  // The coroutine takes the receiver as a parameter and captures nothing, because the lambda
  // object itself is a temporary and a coroutine does not keep captures alive.
  auto r = rt.run(
      [](base::Receiver<ConnectionEvent>& events) -> base::Task<std::string> {
        auto event = co_await events.recv();
        auto accepted = std::get<IncomingChannel>(*event).accept();
        std::string got;
        // Of the 64 held packets the first opens the channel, which leaves 63 that carry a frame.
        for (int i = 0; i < 63; ++i) {
          auto m = co_await accepted->receive_message();
          got.push_back(static_cast<char>((**m).span()[0]));
        }
        co_return got;
      }(participant.events),
      TestRuntime::Time::frozen);
  std::string expected;
  for (std::uint64_t seq = 2; seq <= kMaxEarlyPackets; ++seq) expected.push_back(static_cast<char>('a' + seq % 26));
  EXPECT_EQ(r.value(), expected);
}

// Data that queued up together is taken in runs: every packet in its order,
// across more than one run and a lane-closed event among them, and a packet
// that cannot be read ends the PeerConnection after what came before it.
TEST_F(SignalingTest, DataThatQueuedTogetherArrivesInOrderUpToABadPacket) {
  auto links = start(pc(1));
  authorize(pc(1), grant(pc(1)));
  // Three full runs and a remainder, so the order has to hold across run boundaries and in a last
  // run that is not full.
  constexpr std::uint64_t kLast = 3 * kEventRun + 5;
  for (std::uint64_t seq = 1; seq <= kLast; ++seq) {
    links.participant->emit(PeerConnectionEvent::Message{kMetadataLane, agent_envelope(seq)});
    // Falls in the middle of the first run. The data behind it must still arrive, in order.
    if (seq == kEventRun / 2) links.participant->emit(PeerConnectionEvent::LaneClosed{5});
  }
  const std::uint8_t garbage[] = {0xFF, 0xFF};
  links.participant->emit(
      PeerConnectionEvent::Message{kMetadataLane, base::Bytes::copy_from(std::span<const std::uint8_t>(garbage))});
  // A readable packet waits behind the bad one, so the failure is met while data is still queued.
  links.participant->emit(PeerConnectionEvent::Message{kMetadataLane, agent_envelope(kLast + 1)});
  auto r = rt.run(
      [](base::Receiver<ConnectionEvent>& events, std::uint64_t count) -> base::Task<std::string> {
        auto event = co_await events.recv();
        auto accepted = std::get<IncomingChannel>(*event).accept();
        std::string got;
        // Expects one frame fewer than kLast because sequence 1 is the open. If the channel ends
        // early, the loop stops and the text comes out too short, so the comparison fails without
        // an empty message being read.
        while (got.size() < count) {
          auto m = co_await accepted->receive_message();
          if (!m || !*m) break;
          got.push_back(static_cast<char>((**m).span()[0]));
        }
        co_return got;
      }(participant.events, kLast - 1),
      TestRuntime::Time::frozen);
  std::string expected;
  for (std::uint64_t seq = 2; seq <= kLast; ++seq) expected.push_back(static_cast<char>('a' + seq % 26));
  EXPECT_EQ(r.value(), expected);
  EXPECT_TRUE(links.participant->closed());
  EXPECT_EQ(logs.count("PeerConnection failed", "protocol violation: packet"), 1u);
}

// No PeerConnection here is authorized, so all data counts as early. Too much of it, an envelope
// on the binding lane, or bytes that are not a packet each end the PeerConnection.
TEST_F(SignalingTest, MisplacedOrExcessEarlyDataEndsThePeerConnection) {
  struct Case {
    const char* name;
    std::size_t lane;
    base::Bytes bytes;
    std::size_t count;
    std::string error;
  };
  const std::uint8_t garbage[] = {0xFF, 0xFF};
  const std::vector<Case> cases = {
      {"65 early packets", kMetadataLane, agent_envelope(1), kMaxEarlyPackets + 1,
       "protocol violation: data before greeting"},
      {"envelope on the binding lane", kBindingLane, agent_envelope(1), 1, "protocol violation: data before greeting"},
      {"not a packet", 3, base::Bytes::copy_from(std::span<const std::uint8_t>(garbage)), 1,
       "protocol violation: packet"},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = FakeLink::create();
    // Each case takes the next id and a new link, so what an earlier case left behind has no
    // influence.
    ASSERT_TRUE(participant.signaling->insert_link(pc(n++), made.link, std::move(made.events), {}));
    // Two cases share an error text, so the check is for one more entry than before and not for a
    // fixed total.
    const auto before = logs.count("PeerConnection failed", c.error);
    // Sends all but the last message and expects the link to survive: 64 in the first case, none
    // in the others. The message after that is the one that must close it.
    for (std::size_t i = 0; i + 1 < c.count; ++i) made.link->emit(PeerConnectionEvent::Message{c.lane, c.bytes});
    rt.run_until_idle();
    EXPECT_FALSE(made.link->closed());
    made.link->emit(PeerConnectionEvent::Message{c.lane, c.bytes});
    rt.run_until_idle();
    EXPECT_TRUE(made.link->closed());
    EXPECT_EQ(logs.count("PeerConnection failed", c.error), before + 1);
  }
}

// Descriptions are exchanged and lanes are open, but no authorization comes, so neither side can
// greet. The limit is still open at 14 seconds and reached at 15, on both ends separately.
TEST_F(SignalingTest, GreetingMustCompleteWithinFifteenSeconds) {
  auto links = start(pc(1));
  rt.advance(std::chrono::seconds(14));
  EXPECT_FALSE(links.participant->closed());
  rt.advance(std::chrono::seconds(1));
  EXPECT_TRUE(links.participant->closed());
  EXPECT_EQ(logs.count("PeerConnection failed", "protocol violation: greeting timed out"), 2u);  // both ends
}

// A lapsed lease does not close the PeerConnection; it stops application data, which stays queued
// until a later lease arrives. The held write must then go out without being written again.
TEST_F(SignalingTest, LapsedLeaseHoldsApplicationDataUntilARenewal) {
  auto links = start(pc(1));
  Grant first = grant(pc(1));
  // Long enough that the lease lapses well before the participant authorization's own life is
  // over.
  first.expiry = std::chrono::seconds(60);
  authorize(pc(1), first);
  rt.advance(std::chrono::seconds(21));
  EXPECT_EQ(logs.count("the lease ran out; application data waits for a later one"), 2u);  // both ends
  EXPECT_FALSE(links.participant->closed());
  // Nothing the participant writes leaves while the lease has lapsed.
  auto channel = participant.connection->open_channel(kSessionType);
  ASSERT_TRUE(channel);
  const auto sent_before = links.participant->sent(2).size();
  // Spawned instead of run to completion, since the test must carry on whether or not the write
  // finishes during the lapse.
  auto write = rt.spawn(channel->write_frame(one_byte_frame('y')));
  rt.run_until_idle();
  EXPECT_EQ(links.participant->sent(2).size(), sent_before);

  // The same participant authorization, so the same end of its life.
  Grant later = grant(pc(1));
  // Expiry is given relative to the service's clock, which has moved 21 seconds: 60 - 21 = 39
  // seconds from now is the same moment as before. A full 60 would move the expiry under the same
  // digest and end the PeerConnection. The default lease, counted from now, ends later than the
  // first.
  later.expiry = first.expiry - std::chrono::seconds(21);
  ASSERT_TRUE(participant.signaling->handle_signal(
      testing::authorization_signal(pc(1), kParticipant, service.grant(later))));
  relay();
  EXPECT_GT(links.participant->sent(2).size(), sent_before);
}

TEST_F(SignalingTest, CloseEndsEveryPeerConnectionAndAdmitsNoMore) {
  std::vector<std::shared_ptr<FakeLink>> links;
  for (std::uint8_t n = 1; n <= 2; ++n) {
    auto made = FakeLink::create();
    ASSERT_TRUE(participant.signaling->insert_link(pc(n), made.link, std::move(made.events), {}));
    links.push_back(made.link);
  }
  participant.signaling->close();
  // The table is empty straight after close(); the links themselves close during the run that
  // follows.
  EXPECT_EQ(participant.signaling->peer_connection_count(), 0u);
  rt.run_until_idle();
  for (auto& l : links) EXPECT_TRUE(l->closed());
  auto late = FakeLink::create();
  EXPECT_EQ(participant.signaling->insert_link(pc(3), late.link, std::move(late.events), {}).error(),
            SignalingError::closed());
  // As with a full table, the late link is closed on refusal and not left to the caller.
  EXPECT_TRUE(late.link->closed());
  // Closing on purpose must not look like a lost PeerConnection that calls for a new one, so the
  // notifier stays silent.
  EXPECT_FALSE(notified_within(std::chrono::seconds(2)));
  // Closed by command, not failed: the service is not told.
  EXPECT_FALSE(participant.outgoing.try_recv());
}

// The notifier reports the lack of a PeerConnection after a short grace time, not at the moment
// one ends. A replacement within that time keeps it quiet.
TEST_F(SignalingTest, NotifierFiresWhenNoPeerConnectionReplacedTheLastOne) {
  auto first = FakeLink::create();
  ASSERT_TRUE(participant.signaling->insert_link(pc(1), first.link, std::move(first.events), {}));
  first.link->emit(PeerConnectionEvent::Failed{"peer connection failed"});
  rt.run_until_idle();
  auto second = FakeLink::create();
  // The replacement comes 300 ms after the failure, which is still in time, so the following
  // second passes without a notification.
  rt.advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(participant.signaling->insert_link(pc(2), second.link, std::move(second.events), {}));
  EXPECT_FALSE(notified_within(std::chrono::seconds(1)));

  ASSERT_TRUE(participant.signaling->handle_signal(body_signal(pc(2), SignalBody::ClosePeerConnection{})));
  // This time nothing replaces pc(2), and the notification comes within the second. An end
  // requested by signal counts here as much as a failure.
  EXPECT_TRUE(notified_within(std::chrono::seconds(1)));
  // The failed one told the service; the closed one did not.
  auto out = participant.outgoing.try_recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->peer_connection_id, peer_connection_id_bytes(pc(1)));
  EXPECT_TRUE(std::holds_alternative<SignalBody::ClosePeerConnection>(out->body->kind));
  EXPECT_FALSE(participant.outgoing.try_recv());
}

TEST_F(SignalingTest, LocalCandidatesBecomeSignalsFromTheFirstEvent) {
  // Events kept from before the PeerConnection started go out first, the
  // candidate line's type logged.
  auto made = FakeLink::create();
  std::vector<PeerConnectionEvent> early;
  early.push_back({PeerConnectionEvent::CandidateGathered{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0"}});
  // The candidate has no type in its line and an empty media id. It is sent all the same, and the
  // empty id becomes an absent one in the signal.
  early.push_back({PeerConnectionEvent::CandidateGathered{"candidate:2 1 udp 1 127.0.0.1 5001", ""}});
  early.push_back({PeerConnectionEvent::CandidatesGathered{}});
  ASSERT_TRUE(participant.signaling->insert_link(pc(1), made.link, std::move(made.events), std::move(early)));
  rt.run_until_idle();
  std::vector<Signal> out;
  while (auto s = participant.outgoing.try_recv()) out.push_back(std::move(*s));
  // Two candidates and the end marker, in the order of the events; the marker has to come last
  // because it says that no more follow.
  ASSERT_EQ(out.size(), 3u);
  auto& c0 = std::get<SignalBody::Candidate>(out[0].body->kind);
  EXPECT_EQ(c0.media_id, "0");
  auto& c1 = std::get<SignalBody::Candidate>(out[1].body->kind);
  EXPECT_EQ(c1.media_id, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SignalBody::CandidatesComplete>(out[2].body->kind));
  EXPECT_EQ(out[0].participant_id, kParticipant);
}

// watch_peer_connection reads events until it meets an offer, a failure or the end of the channel.
// What it passes on the way goes into `kept`, which can later be replayed as the early events of
// insert_link.
TEST(WatchPeerConnection, KeepsEverythingUpToAndIncludingTheOffer) {
  TestRuntime rt;
  {
    auto [tx, rx] = base::unbounded<PeerConnectionEvent>();
    tx.send_now({PeerConnectionEvent::CandidateGathered{"candidate:1", "0"}});
    // A description that is not an offer does not end the watch; it is kept like any other event.
    tx.send_now({PeerConnectionEvent::LocalDescription{"answer?", false}});
    tx.send_now({PeerConnectionEvent::LocalDescription{"the offer", true}});
    tx.send_now({PeerConnectionEvent::LaneOpen{0}});
    std::vector<PeerConnectionEvent> kept;
    auto r = rt.run(watch_peer_connection(rx, kept));
    EXPECT_EQ(r.value().value(), "the offer");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(std::get<PeerConnectionEvent::LocalDescription>(kept[2].kind).is_offer);
    // The lane event sent after the offer is still in the channel, left for whoever reads the
    // events next.
    EXPECT_EQ(rx.size(), 1u);
  }
  {
    auto [tx, rx] = base::unbounded<PeerConnectionEvent>();
    tx.send_now({PeerConnectionEvent::CandidatesGathered{}});
    tx.send_now({PeerConnectionEvent::Failed{"cannot make an offer: x"}});
    std::vector<PeerConnectionEvent> kept;
    EXPECT_EQ(rt.run(watch_peer_connection(rx, kept)).value().error().text, "the PeerConnection failed");
    // The failure is reported as the result and not kept, so `kept` holds just the event before
    // it.
    EXPECT_EQ(kept.size(), 1u);
  }
  {
    auto [tx, rx] = base::unbounded<PeerConnectionEvent>();
    // Dropping the sole sender ends the channel, and the watch returns an error instead of waiting
    // for good.
    tx = {};
    std::vector<PeerConnectionEvent> kept;
    EXPECT_EQ(rt.run(watch_peer_connection(rx, kept)).value().error().text, "events ended");
  }
}

}  // namespace
}  // namespace virtualdesktop::peer
