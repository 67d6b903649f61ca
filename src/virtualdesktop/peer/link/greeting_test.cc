/*
 * Plays both ends of one greeting against each other without a network: a test takes the Hellos
 * one GreetingState yields and hands them to verify_peer_hello of the other. Pair supplies the two
 * states with real signing keys and one authorization record naming the fingerprints that
 * prepare() sets, so an untouched Pair can complete. The remaining tests start from that valid
 * state, leave out, repeat or alter one input, and check which Hellos come out or which error is
 * given.
 */
#include "virtualdesktop/peer/link/greeting.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/test_runtime.h"
#include "virtualdesktop/peer/trust/participant_signer.h"

namespace virtualdesktop::peer {
namespace {

// Both states are created with this id and every attestation is signed over it, so the value 78 in
// the case table is a mismatch.
constexpr std::uint64_t kParticipant = 77;

PeerConnectionId id_of(std::uint8_t fill) {
  PeerConnectionId id;
  id.fill(fill);
  return id;
}

// The fill byte stands for a certificate: 0xA1 is the participant's and 0xB2 the agent's, while
// other values match neither side of the record.
DtlsFingerprint fp(std::uint8_t fill) {
  DtlsFingerprint f;
  f.fill(fill);
  return f;
}

// Signing is a coroutine, so it is run to its end on a runtime of its own. The first value()
// unwraps the run, the second the signer's result.
Attestation attest(const ParticipantSigner& signer, const PeerConnectionId& id, SignalingRole role,
                   const DtlsFingerprint& f) {
  base::testing::TestRuntime rt;
  auto r = rt.run(signer.sign(id, kParticipant, peer_role_of(role), f));
  return r.value().value();
}

// Both ends of one PeerConnection as pure state machines, with real keys.
struct Pair {
  // The keys and the id must stay declared above the two states: members are initialised in
  // declaration order, and the participant's state is built from agent_key's public key and id.
  std::shared_ptr<ParticipantSigner> participant_key = ParticipantSigner::generate();
  std::shared_ptr<ParticipantSigner> agent_key = ParticipantSigner::generate();
  PeerConnectionId id = id_of(0x42);
  VerifiedPeerAuthorization record;
  GreetingState participant;
  GreetingState agent;

  // The ends start unequal on purpose. The participant has epoch 1 and already knows the agent's
  // key; the agent has neither an epoch nor a known key.
  Pair()
      : participant(SignalingRole::participant, id, kParticipant, base::Bytes::copy_from("participant-inst"), 1,
                    challenge(0x01), agent_key->public_key()),
        agent(SignalingRole::agent, id, kParticipant, base::Bytes::copy_from("agent-instance.."), std::nullopt,
              challenge(0x02), std::nullopt) {
    // Both ends get this same record, so their Hellos carry the same authorization digest. The
    // fingerprints must stay equal to those in prepare(), or accepting the record fails.
    record.peer_connection_id = id;
    record.participant_fingerprint_sha256 = fp(0xA1);
    record.agent_fingerprint_sha256 = fp(0xB2);
    record.authorization_sha256 = fp(0x5A);
  }

  // The two ends use different fills, 0x01 and 0x02, so that an answer returning the wrong
  // challenge can be told from the right one.
  static std::array<std::uint8_t, 32> challenge(std::uint8_t fill) {
    std::array<std::uint8_t, 32> c;
    c.fill(fill);
    return c;
  }

  // Everything but the PeerAuthorization, for both ends.
  void prepare() {
    // The flags are set directly, as there are no data channels here; in the running
    // PeerConnection a LaneOpen event sets them.
    for (auto* s : {&participant, &agent}) s->lane_open.fill(true);
    ASSERT_TRUE(set_local_fingerprint(participant, fp(0xA1)));
    ASSERT_TRUE(set_local_fingerprint(agent, fp(0xB2)));
    ASSERT_TRUE(set_local_attestation(participant, attest(*participant_key, id, SignalingRole::participant, fp(0xA1))));
    ASSERT_TRUE(set_local_attestation(agent, attest(*agent_key, id, SignalingRole::agent, fp(0xB2))));
  }

  // Both ends prepared and authorized, the participant's greeting sent
  // first: the agent's one greeting, which the participant has not seen.
  tv1::Hello agent_greeting() {
    prepare();
    EXPECT_TRUE(accept_peer_authorization(participant, record));
    // No participant Hello is delivered to this agent, so there is no epoch to adopt and it is set
    // by hand.
    agent.epoch = 1;
    auto hellos = accept_peer_authorization(agent, record).value();
    // Only the greeting is due: without a Hello from the participant the agent holds no challenge
    // to answer.
    EXPECT_EQ(hellos.size(), 1u);
    return hellos.at(0);
  }
};

TEST(Greeting, BothEndsCompleteAndEachHelloIsHandedOutOnce) {
  Pair p;
  p.prepare();
  // The agent's greeting waits for its PeerAuthorization; the participant's
  // greeting reaches it first and is buffered.
  auto from_participant = accept_peer_authorization(p.participant, p.record).value();
  ASSERT_EQ(from_participant.size(), 1u);
  EXPECT_EQ(from_participant[0].epoch, 1u);
  // Nothing comes back because the agent has no authorization yet, but the epoch is already taken
  // from the Hello while it waits in the buffer.
  EXPECT_TRUE(verify_peer_hello(p.agent, from_participant[0]).value().empty());
  EXPECT_EQ(p.agent.epoch, 1u);  // adopted from the participant

  // With its authorization the agent greets and answers at once.
  auto from_agent = accept_peer_authorization(p.agent, p.record).value();
  // Accepting the record also works through the buffered Hello, so both are due together: first
  // the greeting with an empty response, then the answer echoing 0x01.
  ASSERT_EQ(from_agent.size(), 2u);
  EXPECT_TRUE(from_agent[0].response.empty());
  EXPECT_EQ(from_agent[1].response, from_participant[0].challenge);

  auto answer = verify_peer_hello(p.participant, from_agent[0]).value();
  // The participant's greeting went out earlier, so the agent's greeting brings forth the answer
  // alone.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].response, from_agent[0].challenge);
  EXPECT_TRUE(verify_peer_hello(p.participant, from_agent[1]).value().empty());
  EXPECT_TRUE(verify_peer_hello(p.agent, answer[0]).value().empty());

  EXPECT_TRUE(p.participant.complete());
  EXPECT_TRUE(p.agent.complete());
  // Asking again after completion yields nothing, as greeting_sent and answer_sent are already
  // set.
  EXPECT_TRUE(outgoing_hellos(p.participant).empty());
  EXPECT_TRUE(outgoing_hellos(p.agent).empty());
  EXPECT_EQ(p.participant.peer_hello->max_message_size, kHelloMaxMessageSize);
}

TEST(Greeting, NothingIsDueWithoutLaneZeroAttestationOrAuthorization) {
  Pair p;
  ASSERT_TRUE(set_local_fingerprint(p.participant, fp(0xA1)));
  ASSERT_TRUE(accept_peer_authorization(p.participant, p.record));
  EXPECT_TRUE(outgoing_hellos(p.participant).empty());  // no attestation, lane 0 closed
  ASSERT_TRUE(set_local_attestation(p.participant,
                                    attest(*p.participant_key, p.id, SignalingRole::participant, fp(0xA1))));
  EXPECT_TRUE(outgoing_hellos(p.participant).empty());  // lane 0 closed
  // Opening the binding lane alone releases the greeting; the other lanes are still closed, and
  // matter only for complete().
  p.participant.lane_open[kBindingLane] = true;
  EXPECT_EQ(outgoing_hellos(p.participant).size(), 1u);
}

// Each case takes the agent's valid greeting, changes one thing and names
// the refusal the participant must give.
TEST(Greeting, PeerHelloChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(tv1::Hello&, Pair&)> change;
    GreetingError::Kind kind;
    std::string_view text;
  };
  // The kind matters as much as the text: an id cut to 15 bytes is refused as a scope mismatch,
  // whereas a challenge or key cut to 31 bytes is malformed.
  const std::vector<Case> cases = {
      {"other id", [](tv1::Hello& h, Pair&) { h.peer_connection_id = base::Bytes::copy_from("0123456789abcdef"); },
       GreetingError::Kind::refused, "hello scope: peer_connection_id"},
      {"short id", [](tv1::Hello& h, Pair&) { h.peer_connection_id = h.peer_connection_id.slice(0, 15); },
       GreetingError::Kind::refused, "hello scope: peer_connection_id"},
      {"participant", [](tv1::Hello& h, Pair&) { h.participant_id = 78; }, GreetingError::Kind::refused,
       "hello scope: participant_id"},
      {"epoch", [](tv1::Hello& h, Pair&) { h.epoch = 2; }, GreetingError::Kind::refused, "hello scope: epoch"},
      {"digest", [](tv1::Hello& h, Pair&) { h.authorization_sha256 = h.challenge; }, GreetingError::Kind::refused,
       "hello scope: authorization_sha256 is not the SHA-256 of the PeerConnection's first PeerAuthorization bytes"},
      {"challenge 31", [](tv1::Hello& h, Pair&) { h.challenge = h.challenge.slice(0, 31); },
       GreetingError::Kind::malformed, "challenge"},
      {"key 31", [](tv1::Hello& h, Pair&) { h.public_key = h.public_key.slice(0, 31); },
       GreetingError::Kind::malformed, "public key"},
      {"instance", [](tv1::Hello& h, Pair&) { h.instance_id = h.instance_id.slice(0, 8); },
       GreetingError::Kind::malformed, "owner"},
      {"other key",
       [](tv1::Hello& h, Pair& p) {
         // A well-formed key of full length, but not the agent key the participant was created
         // with.
         h.public_key = base::Bytes::copy_from(std::span<const std::uint8_t>(p.participant_key->public_key()));
       },
       GreetingError::Kind::refused, "peer key"},
      {"attestation for another fingerprint",
       [](tv1::Hello& h, Pair& p) {
         // The signature is genuine and from the right key, yet covers 0xC3 while the record names
         // 0xB2 for the agent.
         h.dtls_attestation = base::Bytes::copy_from(
             std::span<const std::uint8_t>(attest(*p.agent_key, p.id, SignalingRole::agent, fp(0xC3)).signature));
       },
       GreetingError::Kind::refused, "attestation signature"},
      {"attestation made as the participant",
       [](tv1::Hello& h, Pair& p) {
         // Here the fingerprint is right and only the signed role differs, which shows that the
         // role is part of what the signature covers.
         h.dtls_attestation = base::Bytes::copy_from(std::span<const std::uint8_t>(
             attest(*p.agent_key, p.id, SignalingRole::participant, fp(0xB2)).signature));
       },
       GreetingError::Kind::refused, "attestation signature"},
      {"no message size", [](tv1::Hello& h, Pair&) { h.max_message_size = 0; }, GreetingError::Kind::malformed,
       "hello limits"},
      {"no data", [](tv1::Hello& h, Pair&) { h.initial_max_data = 0; }, GreetingError::Kind::malformed,
       "hello limits"},
      {"answer first", [](tv1::Hello& h, Pair&) { h.response = h.challenge; }, GreetingError::Kind::refused,
       "challenge answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Pair for each case keeps the flags and keys of one refusal from influencing the
    // next.
    Pair p;
    tv1::Hello hello = p.agent_greeting();
    c.change(hello, p);
    auto r = verify_peer_hello(p.participant, hello);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (GreetingError{c.kind, c.text}));
  }
}

TEST(Greeting, RepeatedOrMisdirectedGreetingsAndAnswersFail) {
  Pair p;
  auto greeting = p.agent_greeting();
  ASSERT_TRUE(verify_peer_hello(p.participant, greeting));
  auto again = verify_peer_hello(p.participant, greeting);
  EXPECT_EQ(again.error().text, "second greeting");

  Pair q;
  ASSERT_TRUE(verify_peer_hello(q.participant, q.agent_greeting()));
  // An answer that returns the agent's own challenge instead of ours.
  tv1::Hello wrong = build_hello(q.agent, q.agent.own_challenge);
  EXPECT_EQ(verify_peer_hello(q.participant, wrong).error().text, "challenge answer");
  tv1::Hello right = build_hello(q.agent, q.participant.own_challenge);
  ASSERT_TRUE(verify_peer_hello(q.participant, right));
  // A correct answer counts once; the same Hello a second time gets the same refusal as a wrong
  // one.
  EXPECT_EQ(verify_peer_hello(q.participant, right).error().text, "challenge answer");
}

TEST(Greeting, AtMostTwoHellosWaitForTheAuthorization) {
  Pair p;
  p.prepare();
  p.agent.epoch = 1;
  ASSERT_TRUE(accept_peer_authorization(p.agent, p.record));
  // build_hello takes the state as const and marks nothing as sent, so the test can make a
  // greeting without using up the agent's own.
  tv1::Hello greeting = build_hello(p.agent, std::nullopt);
  EXPECT_TRUE(verify_peer_hello(p.participant, greeting).value().empty());
  EXPECT_TRUE(verify_peer_hello(p.participant, greeting).value().empty());
  // kMaxBufferedHellos is 2, so the third is refused. The second passes although it equals the
  // first, because buffered Hellos are not yet checked against each other.
  EXPECT_EQ(verify_peer_hello(p.participant, greeting).error().text, "hellos before authorization");
}

TEST(Greeting, FingerprintsMustBeTheAuthorizedOnes) {
  {
    Pair p;  // our own description names another certificate
    ASSERT_TRUE(set_local_fingerprint(p.participant, fp(0xEE)));
    EXPECT_EQ(accept_peer_authorization(p.participant, p.record).error(),
              (GreetingError{GreetingError::Kind::refused, "fingerprint"}));
  }
  {
    Pair p;  // the agent's answer names another certificate, learned late
    // The record comes before the remote fingerprint here: the comparison is made by whichever of
    // the two arrives last.
    ASSERT_TRUE(accept_peer_authorization(p.participant, p.record));
    EXPECT_EQ(set_remote_fingerprint(p.participant, fp(0xEE)).error().text, "fingerprint");
  }
  {
    Pair p;
    ASSERT_TRUE(set_remote_fingerprint(p.participant, fp(0xB2)));
    ASSERT_TRUE(set_local_fingerprint(p.participant, fp(0xA1)));
    ASSERT_TRUE(accept_peer_authorization(p.participant, p.record));
    EXPECT_EQ(set_local_fingerprint(p.participant, fp(0xA2)).error().text, "local fingerprint changed");
    // The state takes one authorization in its life, and even the identical record is refused
    // afterwards. Renewals do not pass through this function.
    EXPECT_EQ(accept_peer_authorization(p.participant, p.record).error().text, "authorization");
  }
}

}  // namespace
}  // namespace virtualdesktop::peer
