// The stand-in device service through the product's own device-service
// client: what a participant relies on in each answer, and that every knob
// takes effect.
#include "testing/service/device_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/blocking.h"
#include "base/testing/test_runtime.h"
#include "crypto/ed25519.h"
#include "http/testing/loopback_client.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "norla/v1/client.h"
#include "rest/service_error.h"
#include "testing/service/scripted_agent.h"
#include "virtualdesktop/peer/trust/authorization.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"
#include "virtualdesktop/peer/trust/service_trust.h"

namespace {

using base::testing::TestRuntime;
using norla::v1::NorlaClient;
using norla_testing::DeviceService;
using norla_testing::DeviceServiceOptions;
using norla_testing::ScriptedAgent;
using norla_testing::ServiceCall;
using norla_testing::ServiceFault;
namespace asio = boost::asio;
namespace v1 = norla::v1;
namespace transport = marquen::norla::transport::v1;
namespace peer = virtualdesktop::peer;

// The sessions test parses this text as a UUID and dereferences the result unchecked, so it must
// stay a well-formed UUID. It is also the machine id that the authorizations are verified against.
constexpr std::string_view kMachine = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The fixture gives the same token to the service and to its clients. The join test spells out the
// resulting header as "Bearer project-token", so a change here needs a change there.
constexpr std::string_view kToken = "project-token";
// The candidate test uses this both as the least time an unanswered read must take and as the
// limit an immediate answer must stay under. It therefore has to be well above a loopback round
// trip; a shorter hold makes the second check flaky.
constexpr auto kHold = std::chrono::milliseconds(1000);

// Bytes of any length other than 16 give the all-zero id instead of being cut or overrun. A
// malformed id then shows up as a scope mismatch in the check that uses it.
base::Uuid uuid_of(const base::Bytes& b) {
  std::array<std::uint8_t, 16> a{};
  if (b.size() == a.size()) std::copy(b.begin(), b.end(), a.begin());
  return base::Uuid(a);
}

// The participant's own checks: the keys of an answer as it builds them,
// and its verification of the two authorizations.
base::Result<peer::ServiceKeys, peer::SigningKeyError> keys_of(const std::string& issuer,
                                                               const std::vector<v1::SigningKey>& listed) {
  // Decoding comes first and can fail on its own, for example on a key that is not valid Base64;
  // its error is handed on unchanged and no key set is built.
  auto decoded = peer::collect_signing_keys(listed);
  if (!decoded) return base::make_unexpected(decoded.error());
  return peer::build_service_keys(issuer, *decoded);
}

// Reads the real system clock at the moment of the call, so the validity times of an authorization
// are judged against the present, not against a fixed test time.
peer::WallTime wall_now() { return peer::WallTime::from_system(std::chrono::system_clock::now()); }

// Checks a peer authorization the way a participant does, with a trust object built for this one
// call. The participant authorization must have been verified beforehand, because the expected
// scope is taken from it.
base::Result<peer::VerifiedPeerAuthorization, virtualdesktop::transport::TransportError> verify_peer(
    const v1::SignedMessage& m, const peer::ServiceKeys& keys, const peer::VerifiedAuthorization& participant,
    const base::Uuid& peer_connection_id) {
  peer::ServiceTrust trust(keys.issuer(), std::make_shared<peer::ServiceKeysSlot>(keys),
                           std::make_shared<peer::ServiceClock>(std::make_shared<base::RealClock>()));
  // The fields are filled by position, so their order matters. The last one is the hash of the
  // participant authorization: it ties the peer authorization to that exact signed message, and
  // one issued under an earlier authorization does not fit a renewed one.
  peer::PeerAuthorizationScope scope{participant.authorization.machine_id, participant.authorization.session_id,
                                     peer_connection_id.bytes(), participant.authorization.participant_id,
                                     participant.authorization_sha256};
  // Two times go in: the service's time for the signed validity, and a steady clock reading, the
  // clock on which the resulting lease_deadline is compared later.
  return peer::verify_peer_authorization(transport::SignedPeerAuthorization{m.key_id, m.message, m.signature}, trust,
                                         scope, trust.service_now(), std::chrono::steady_clock::now());
}

// Gives the 32 bytes of a SHA-256 fingerprint with one repeated value. It matches
// ScriptedAgent::answer_sdp(byte), so an SDP made with 0x11 is expected to yield filled(0x11).
std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> a;
  a.fill(byte);
  return a;
}

// What came back: the success's status or the service error's.
struct Seen {
  bool succeeded = false;
  // Stays empty on success, and also when the call failed without any response to read. Tests
  // therefore assert that it is set before they look at the reason or status.
  std::optional<rest::ServiceError> error;
};

// Reduces an outcome of any result type to one common form, so calls with different answers can
// share a table or a check. The success value itself is dropped.
template <typename T>
Seen seen(const rest::CallOutcome<T, v1::NorlaClientError>& o) {
  Seen s;
  s.succeeded = o.succeeded();
  if (auto* e = o.error_response()) s.error = rest::service_error_from_response(e->status, e->body.span());
  return s;
}

// Members are initialized in the order they are declared, and later ones use earlier ones: the
// service takes the agent, the session id comes from the service, and the HTTP client needs the
// runtime's executor and the service's certificate. Reordering them would read members that are
// not yet constructed.
class DeviceServiceTest : public ::testing::Test {
 public:
  static DeviceServiceOptions options() {
    DeviceServiceOptions o;
    o.bearer_token = std::string(kToken);
    o.candidate_hold = kHold;
    return o;
  }

  // Declared first and so destroyed last: the HTTP client runs on this runtime's executor and must
  // not outlive it.
  TestRuntime rt;
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
  DeviceService service{agent, options()};
  // Each test starts with this one open session already known to the service. The sessions test
  // finds it listed as a seamless desktop session, which is why a second desktop session on the
  // machine is refused there.
  std::string session = service.add_session(std::string(kMachine));
  std::shared_ptr<http::HttpClient> http_client =
      http::testing::loopback_client(rt.executor(), service.ca_pem(), "norla.service.test");
  // The private half of the pair is discarded at once; the tests compare the public key and never
  // sign with it.
  crypto::Ed25519PublicKey public_key = crypto::Ed25519KeyPair::generate().public_key();
  // The answer helper serves for the offer too. The byte 0x11 differs from the 0xA5 expected of
  // the agent's default answer, so a mix-up of the two fingerprints would be noticed.
  std::string offer = ScriptedAgent::answer_sdp(0x11);


  // Each call makes a new client over the shared HTTP client. Passing false leaves the bearer
  // token unset, which is how the 401 answer is provoked.
  NorlaClient norla(bool with_token = true) const {
    NorlaClient c(http_client, service.host_url());
    if (with_token) c.bearer_token = std::string(kToken);
    return c;
  }

  // Drives the runtime until the task ends and moves its result out. The timing tests read
  // std::chrono::steady_clock themselves, so they measure real elapsed time whatever the runtime's
  // own time mode.
  template <typename T>
  T run(base::Task<T> task) {
    auto r = rt.run(std::move(task), TestRuntime::Time::frozen);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Each call builds an equal request, so a test can serialize a second one and compare it with
  // the body the service recorded, or spoil one field of a copy.
  v1::CreateParticipantRequest join_request() const {
    v1::CreateParticipantRequest body;
    body.client_name = "marquen-norla-desktop";
    body.offer = offer;
    body.public_key = base::encode_base64(public_key);
    return body;
  }

  // Returns a value, so it cannot use ASSERT. A refused join is recorded as a failure and yields
  // an empty response, and the test goes on; callers assert the parts they depend on.
  v1::CreateParticipantResponse join() {
    auto o = run(norla().create_participant(session, join_request()));
    EXPECT_TRUE(o.succeeded());
    return o.succeeded() ? *o.value() : v1::CreateParticipantResponse{};
  }

  // The answer carries the id as an integer, while the client's calls take it as text for the
  // path.
  std::string pid(const v1::CreateParticipantResponse& r) const { return std::to_string(r.participant.id); }
};

// The creation answer: a participant authorization and a peer authorization
// that verify with the listed keys under their scopes and name exactly this
// participant, its key, its session and machine, and both fingerprints.
TEST_F(DeviceServiceTest, JoinAnswerIsSignedForThisParticipant) {
  auto rtc = run(norla().get_rtc_configuration(session));
  ASSERT_TRUE(rtc.succeeded());
  EXPECT_EQ(rtc.value()->ice_transport_policy, v1::IceTransportPolicy::all);

  auto r = join();
  // The id is cast to an unsigned type for the scope below, where a negative one would wrap to a
  // huge number; this stops the test first.
  ASSERT_GT(r.participant.id, 0);
  EXPECT_EQ(r.participant.client_name, "marquen-norla-desktop");
  ASSERT_EQ(r.signing_keys.size(), 1u);

  // As the participant checks them: every field, signature and time.
  auto keys = keys_of(service.issuer(), r.signing_keys);
  ASSERT_TRUE(keys.has_value());
  // The expected scope is participant id, machine and session, taken from the answer and the
  // fixture. A signed message naming any other participant, machine or session is refused even if
  // its signature is good.
  auto verified = peer::verify_authorization(
      r.authorization, *keys, {static_cast<std::uint64_t>(r.participant.id), std::string(kMachine), session},
      wall_now());
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_EQ(verified->participant_key(), public_key);
  EXPECT_EQ(verified->authorization.client_name, "marquen-norla-desktop");
  // The signature covers the scope: under another one it does not verify.
  EXPECT_FALSE(peer::find_service_key(*keys, r.authorization.key_id, "marquen.norla.transport.v1.PeerAuthorization",
                                      r.authorization.message, r.authorization.signature));

  const v1::PeerConnection& pc = r.peer_connection;
  EXPECT_EQ(pc.answer, ScriptedAgent::answer_sdp());
  // Builds on the verified participant authorization from above, so the two checks form a chain:
  // listed keys, then the participant, then this peer connection.
  auto pa = verify_peer(pc.authorization, *keys, *verified, pc.id);
  ASSERT_TRUE(pa.has_value()) << pa.error().text();
  EXPECT_EQ(pa->participant_fingerprint_sha256, filled(0x11));  // from the offer
  EXPECT_EQ(pa->agent_fingerprint_sha256, filled(0xA5));        // from the answer
  // At least 20 seconds of the lease must be left after verification, measured on the steady
  // clock.
  EXPECT_GT(pa->lease_deadline, std::chrono::steady_clock::now() + std::chrono::seconds(20));

  // The agent saw the same offer and was given the same authorization.
  auto offers = agent->offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].participant.participant_id, r.participant.id);
  EXPECT_EQ(offers[0].participant.session_id, session);
  EXPECT_EQ(offers[0].participant.machine_id, kMachine);
  EXPECT_EQ(offers[0].participant.participant_authorization, r.authorization);
  EXPECT_EQ(offers[0].peer_connection_id, pc.id);
  EXPECT_EQ(offers[0].offer_sdp, offer);
  EXPECT_EQ(offers[0].service_keys.issuer, service.issuer());
  auto auths = agent->authorizations();
  ASSERT_EQ(auths.size(), 1u);
  // The agent must hold the very message the participant received, not a second one signed
  // separately for the same peer connection.
  EXPECT_EQ(auths[0].peer_authorization, pc.authorization);

  auto seen_requests = service.requests(ServiceCall::create_participant);
  ASSERT_EQ(seen_requests.size(), 1u);
  EXPECT_EQ(seen_requests[0].method, "POST");
  EXPECT_EQ(seen_requests[0].path, "/api/v1/sessions/" + session + "/participants");
  EXPECT_EQ(*seen_requests[0].header("authorization"), "Bearer project-token");
  // Compares the raw body text, so a change in how the client serializes the request fails here as
  // well.
  EXPECT_EQ(seen_requests[0].body, json::to_json(join_request()));
}

// A read that has nothing new is held until the agent reports a candidate,
// or until the hold ends; the end of candidates answers at once.
TEST_F(DeviceServiceTest, CandidateReadsWaitForTheAgent) {
  // The final false leaves the candidate list open. Both candidates are already in the join
  // answer, so a later read that claims to know two has nothing new to fetch.
  agent->set_initial_candidates({{"candidate:1 1 udp 1 127.0.0.1 4001 typ host", "0"},
                                 {"candidate:2 1 udp 1 127.0.0.1 4002 typ host", std::nullopt}},
                                false);
  auto r = join();
  ASSERT_EQ(r.peer_connection.candidates.size(), 2u);
  EXPECT_FALSE(r.peer_connection.candidates_complete);
  const std::string pc = r.peer_connection.id.to_string();
  const v1::IceCandidate third{"candidate:3 1 udp 1 127.0.0.1 4003 typ host", "0"};

  // The lambda captures nothing and takes its inputs as parameters: those are kept in the
  // coroutine's frame, while captures would live only as long as the closure object. The fixture
  // is passed by reference and outlives the run.
  auto held = run([](DeviceServiceTest& t, std::string p, std::string pc,
                     v1::IceCandidate third) -> base::Task<v1::PeerConnection> {
    // The read is started as a task of its own, so it can hang on the service while this coroutine
    // goes on to report the candidate.
    auto h = base::spawn(co_await asio::this_coro::executor, t.norla().get_peer_connection(t.session, p, pc, 2));
    // wait_for blocks its thread. Called directly it would stop the runtime that has to send the
    // spawned read, so it runs on a blocking thread instead, for at most five seconds.
    bool arrived = co_await base::spawn_blocking(
        [&] { return t.service.wait_for(ServiceCall::read_peer_connection, 1, std::chrono::seconds(5)); });
    EXPECT_TRUE(arrived);
    // Reported only after the service has seen the read. Any earlier, and the read could find
    // three candidates waiting and return at once, without showing that a held read is woken.
    EXPECT_TRUE(t.agent->report_candidate(*base::Uuid::parse(pc), third));
    auto o = co_await h.join();
    // A failed read becomes an empty peer connection, so the size check after the run fails
    // instead of an absent value being dereferenced.
    co_return o && o->succeeded() ? *o->value() : v1::PeerConnection{};
  }(*this, pid(r), pc, third));
  ASSERT_EQ(held.candidates.size(), 3u);
  EXPECT_EQ(held.candidates[2], third);
  EXPECT_EQ(service.requests(ServiceCall::read_peer_connection)[0].query, "known_candidates=2");

  auto start = std::chrono::steady_clock::now();
  // All three candidates are known and the list is still open, so the read lasts the full hold. It
  // then ends as a success with the unchanged list, not as an error or a timeout.
  auto unchanged = run(norla().get_peer_connection(session, pid(r), pc, 3));
  ASSERT_TRUE(unchanged.succeeded());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kHold);
  EXPECT_EQ(unchanged.value()->candidates.size(), 3u);

  ASSERT_TRUE(agent->report_candidates_complete(r.peer_connection.id));
  // The report is accepted and returns true although the list has ended; the candidate is simply
  // not added, as the count of three below shows.
  EXPECT_TRUE(agent->report_candidate(r.peer_connection.id, {"candidate:late", std::nullopt}));
  start = std::chrono::steady_clock::now();
  auto complete = run(norla().get_peer_connection(session, pid(r), pc, 3));
  ASSERT_TRUE(complete.succeeded());
  // The same read with the same known count took the whole hold before; now that the list is
  // complete there is nothing left to wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHold);
  EXPECT_TRUE(complete.value()->candidates_complete);
  EXPECT_EQ(complete.value()->candidates.size(), 3u);  // nothing after the end
}

// An agent that never stops reporting candidates does not grow the list
// without bound.
TEST_F(DeviceServiceTest, AgentCandidatesAreBounded) {
  auto r = join();
  // The list keeps the earliest entries and drops later ones. Of candidates 0 to 299 the first 256
  // stay, so the last one kept is number 255 and the remaining 44 are lost.
  for (int i = 0; i < 300; ++i) {
    agent->report_candidate(r.peer_connection.id, {"candidate:" + std::to_string(i), std::nullopt});
  }
  auto kept = service.agent_candidates(r.peer_connection.id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 256u);
  EXPECT_EQ(kept->back().candidate, "candidate:255");
}

// Uploaded candidates reach the agent one by one in order, then the end.
TEST_F(DeviceServiceTest, UploadedCandidatesReachTheAgentInOrder) {
  auto r = join();
  const std::string pc = r.peer_connection.id.to_string();
  v1::AddCandidatesRequest two;
  two.candidates = std::vector<v1::IceCandidate>{{"candidate:a", "0"}, {"candidate:b", std::nullopt}};
  ASSERT_TRUE(run(norla().add_candidates(session, pid(r), pc, two)).succeeded());
  // The end is sent in a request of its own, with the flag and no candidates. The agent sees it as
  // one more entry whose candidate is empty, which makes three entries in all.
  v1::AddCandidatesRequest end;
  end.end_of_candidates = true;
  ASSERT_TRUE(run(norla().add_candidates(session, pid(r), pc, end)).succeeded());

  auto got = agent->participant_candidates();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].candidate, (v1::IceCandidate{"candidate:a", "0"}));
  EXPECT_EQ(got[1].candidate, (v1::IceCandidate{"candidate:b", std::nullopt}));
  EXPECT_EQ(got[2].candidate, std::nullopt);
  for (const auto& c : got) EXPECT_EQ(c.peer_connection_id, r.peer_connection.id);

  // An id that names no peer connection of this participant. The refusal must come before anything
  // is forwarded, so the agent's count stays at three.
  auto other = seen(run(norla().add_candidates(session, pid(r), base::Uuid{}.to_string(), two)));
  ASSERT_TRUE(other.error);
  EXPECT_EQ(*other.error->reason(), "PEER_CONNECTION_NOT_FOUND");
  EXPECT_EQ(agent->participant_candidates().size(), 3u);
}

// A renewal signs everything anew: a fresh participant authorization (with
// the newest key after a rotation, both keys listed) and one peer
// authorization per live peer connection bound to that new authorization.
TEST_F(DeviceServiceTest, RenewalReissuesAuthorizations) {
  auto r = join();
  // The new peer connection does not end the first one. Both are live at the renewal, so two peer
  // authorizations are expected.
  v1::CreatePeerConnectionRequest second;
  second.offer = ScriptedAgent::answer_sdp(0x22);
  auto replacement = run(norla().create_peer_connection(session, pid(r), second));
  ASSERT_TRUE(replacement.succeeded());
  EXPECT_NE(replacement.value()->id, r.peer_connection.id);
  // Read before the rotation, so the renewed authorization can be shown to use a different key.
  auto first_key = service.service_keys().signing_keys[0].key_id;
  service.rotate_signing_key();

  v1::RenewParticipantRequest body;
  // The list is set but empty, and the renewal still answers with an authorization for each of the
  // two live peer connections.
  body.peer_authorizations = std::vector<v1::SignedMessage>{};
  auto renewed = run(norla().renew_participant(session, pid(r), body));
  ASSERT_TRUE(renewed.succeeded());
  const auto& out = *renewed.value();
  ASSERT_TRUE(out.authorization);
  ASSERT_EQ(out.signing_keys.size(), 2u);
  EXPECT_NE(out.authorization->key_id, first_key);
  EXPECT_NE(out.authorization->message, r.authorization.message);
  // Keys are taken from the renewal answer, because the join answer was given before the rotation
  // and does not list the new key.
  auto keys = keys_of(service.issuer(), out.signing_keys);
  ASSERT_TRUE(keys.has_value());
  auto verified = peer::verify_authorization(
      *out.authorization, *keys, {static_cast<std::uint64_t>(r.participant.id), std::string(kMachine), session},
      wall_now());
  ASSERT_TRUE(verified.has_value()) << verified.error().text();

  ASSERT_EQ(out.peer_authorizations.size(), 2u);
  std::vector<base::Bytes> ids;
  // The answer's order is not relied on: each message is decoded to learn which peer connection it
  // is for, that id goes into the expected scope, and the ids are compared as a set afterwards.
  for (const auto& m : out.peer_authorizations) {
    auto p = transport::PeerAuthorization::decode(m.message);
    ASSERT_TRUE(p.has_value());
    ids.push_back(p->peer_connection_id);
    // Bound to the renewed participant authorization, not the first one.
    auto pa = verify_peer(m, *keys, *verified, uuid_of(p->peer_connection_id));
    EXPECT_TRUE(pa.has_value()) << pa.error().text();
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(
                       base::Bytes::copy_from(std::span<const std::uint8_t>(r.peer_connection.id.bytes())),
                       base::Bytes::copy_from(std::span<const std::uint8_t>(replacement.value()->id.bytes()))));
  // The agent holds the renewed ones too, with the renewed participant authorization.
  auto auths = agent->authorizations();
  // Two authorizations came from the join and the second peer connection, and two more from the
  // renewal, so index 3 is the last renewed one.
  ASSERT_EQ(auths.size(), 4u);
  EXPECT_EQ(auths[3].participant.participant_authorization, *out.authorization);
  EXPECT_EQ(auths[3].service_keys.signing_keys.size(), 2u);
}

// Deleting a peer connection or the participant tells the agent, and the
// service no longer knows them.
TEST_F(DeviceServiceTest, DeletionsEndPeerConnectionsAndParticipants) {
  auto r = join();
  const std::string pc = r.peer_connection.id.to_string();
  ASSERT_TRUE(run(norla().delete_peer_connection(session, pid(r), pc)).succeeded());
  EXPECT_EQ(agent->closed(), std::vector<base::Uuid>{r.peer_connection.id});
  // The participant still exists at this point, so the reason names the peer connection and not
  // the participant.
  auto read = seen(run(norla().get_peer_connection(session, pid(r), pc, 0)));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(*read.error->reason(), "PEER_CONNECTION_NOT_FOUND");

  ASSERT_TRUE(run(norla().delete_participant(session, pid(r))).succeeded());
  EXPECT_EQ(agent->ended_participants(), std::vector<std::int64_t>{r.participant.id});
  auto renew = seen(run(norla().renew_participant(session, pid(r), {})));
  ASSERT_TRUE(renew.error);
  EXPECT_EQ(*renew.error->reason(), "PARTICIPANT_NOT_FOUND");
  EXPECT_EQ(renew.error->status(), 404);
}

// Both migration calls relay the participant's checkpoint to the agent and
// answer with the agent's.
TEST_F(DeviceServiceTest, MigrationStepsRelayCheckpoints) {
  auto r = join();
  // The agent's answer differs from the checkpoint the participant sends, so a service that merely
  // echoed the request would not pass.
  agent->set_migration_answer(base::Bytes::copy_from(std::string_view("\x08\x02", 2)));
  auto prepared = run(norla().prepare_migration(session, pid(r), {base::Bytes::copy_from(std::string_view("\x08\x01", 2))}));
  ASSERT_TRUE(prepared.succeeded());
  EXPECT_EQ(prepared.value()->checkpoint, base::Bytes::copy_from(std::string_view("\x08\x02", 2)));
  // An empty checkpoint is a valid commit; it is relayed as empty and not refused.
  ASSERT_TRUE(run(norla().commit_migration(session, pid(r), {base::Bytes{}})).succeeded());

  auto steps = agent->migrations();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].phase, norla_testing::MigrationPhase::prepare);
  EXPECT_EQ(steps[0].checkpoint, base::Bytes::copy_from(std::string_view("\x08\x01", 2)));
  EXPECT_EQ(steps[0].participant_id, r.participant.id);
  EXPECT_EQ(steps[1].phase, norla_testing::MigrationPhase::commit);
  EXPECT_TRUE(steps[1].checkpoint.empty());

  agent->fail_migrations("no such epoch");
  // A refusal by the agent reaches the participant as a 409 service error, not as a success with
  // an empty checkpoint.
  auto refused = seen(run(norla().commit_migration(session, pid(r), {})));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->status(), 409);
}

// Each error fault answers one request of its call with the service's error
// envelope (read here by the product's own reader), and the next request of
// that call is served normally.
TEST_F(DeviceServiceTest, ErrorFaultsAnswerOnceWithTheirReason) {
  auto r = join();
  const std::string pc = r.peer_connection.id.to_string();
  // One row pairs a fault with the client call that meets it and the error expected from that
  // call. The call and make_call fields must name the same operation, or the fault stays armed and
  // the first request succeeds.
  struct Case {
    std::string name;
    ServiceCall call;
    ServiceFault fault;
    // Run twice for each row: first to meet the fault, then to show that the fault is used up.
    std::function<Seen()> make_call;
    unsigned status;
    std::string reason;
    // Empty when the fault carries no delay, so a delay made up by the reader would also fail the
    // comparison.
    std::optional<std::chrono::nanoseconds> retry_delay;
  };
  // These helpers hold r and pc by reference; both are declared before the table and outlive it.
  // Successful creations add further participants, but the rows on renewing, reading and migrating
  // keep using the first one.
  auto create = [&] { return seen(run(norla().create_participant(session, join_request()))); };
  auto renew = [&] { return seen(run(norla().renew_participant(session, pid(r), {}))); };
  auto replace = [&] {
    return seen(run(norla().create_peer_connection(session, pid(r), v1::CreatePeerConnectionRequest{offer})));
  };
  auto read = [&] { return seen(run(norla().get_peer_connection(session, pid(r), pc, 0))); };
  auto prepare = [&] { return seen(run(norla().prepare_migration(session, pid(r), {}))); };
  // The delay texts include fractions: "1.5s" must be read as 1500 ms and "0.5s" as 500 ms, so a
  // reader that handles whole seconds alone fails.
  std::vector<Case> cases = {
      {"unavailable with a delay", ServiceCall::create_participant, ServiceFault::session_unavailable("3s"), create,
       503, "SESSION_UNAVAILABLE", std::chrono::seconds(3)},
      {"unavailable without a delay", ServiceCall::create_participant, ServiceFault::session_unavailable(), create,
       503, "SESSION_UNAVAILABLE", std::nullopt},
      {"aborted", ServiceCall::create_peer_connection, ServiceFault::peer_connection_aborted(), replace, 409,
       "PEER_CONNECTION_ABORTED", std::nullopt},
      {"rate limited", ServiceCall::create_peer_connection, ServiceFault::error(429, "RATE_LIMIT_EXCEEDED", "1.5s"),
       replace, 429, "RATE_LIMIT_EXCEEDED", std::chrono::milliseconds(1500)},
      {"participant gone", ServiceCall::renew_participant, ServiceFault::participant_not_found(), renew, 404,
       "PARTICIPANT_NOT_FOUND", std::nullopt},
      {"session closed", ServiceCall::read_peer_connection, ServiceFault::session_closed(), read, 409,
       "SESSION_CLOSED", std::nullopt},
      {"migration unavailable", ServiceCall::prepare_migration, ServiceFault::session_unavailable("0.5s"), prepare,
       503, "SESSION_UNAVAILABLE", std::chrono::milliseconds(500)},
  };
  agent->set_initial_candidates({{"candidate:x", std::nullopt}}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.fail(c.call, c.fault);
    // Counted anew for each row, because the successful second call of an earlier row may have
    // sent the agent another offer.
    auto before = agent->offers().size();
    Seen s = c.make_call();
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->status(), c.status);
    ASSERT_NE(s.error->reason(), nullptr);
    EXPECT_EQ(*s.error->reason(), c.reason);
    ASSERT_NE(s.error->rejected(), nullptr);
    EXPECT_EQ(s.error->rejected()->retry_delay, c.retry_delay);
    EXPECT_EQ(agent->offers().size(), before);  // a faulted call does no work
    EXPECT_TRUE(c.make_call().succeeded);
  }
}

// Faults that change how, or whether, the service answers, and repeated faults.
TEST_F(DeviceServiceTest, StatusStallAndDelayFaults) {
  service.fail(ServiceCall::create_participant, ServiceFault::answer_with_status(200));
  auto wrong_status = run(norla().create_participant(session, join_request()));
  // The client counts 200 as an error response for this call, since it is not the status that
  // creation is expected to answer with. A participant may thus exist on the service although its
  // client saw a failure.
  ASSERT_NE(wrong_status.error_response(), nullptr);
  EXPECT_EQ(wrong_status.error_response()->status, 200);
  EXPECT_EQ(agent->offers().size(), 1u);  // the work was done all the same

  // With a count of 2 the fault meets the next two requests and the third is served normally.
  service.fail(ServiceCall::rtc_configuration, ServiceFault::session_unavailable(), 2);
  EXPECT_FALSE(run(norla().get_rtc_configuration(session)).succeeded());
  EXPECT_FALSE(run(norla().get_rtc_configuration(session)).succeeded());
  EXPECT_TRUE(run(norla().get_rtc_configuration(session)).succeeded());
  // A count of 0 means the fault never runs out by itself. Three failures in a row stand in for
  // that, and clear_faults is what ends it.
  service.fail(ServiceCall::rtc_configuration, ServiceFault::session_unavailable(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(norla().get_rtc_configuration(session)).succeeded());
  service.clear_faults();
  EXPECT_TRUE(run(norla().get_rtc_configuration(session)).succeeded());

  // A delayed request is still answered in full; 200 ms is a lower bound, so a slow machine cannot
  // fail this check.
  service.fail(ServiceCall::rtc_configuration, ServiceFault::delayed(std::chrono::milliseconds(200)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(norla().get_rtc_configuration(session)).succeeded());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  service.fail(ServiceCall::rtc_configuration, ServiceFault::stalled());
  // Spawned instead of passed to run(), which waits for the task to end and would hang on a
  // request that gets no answer.
  auto stalled = rt.spawn(norla().get_rtc_configuration(session));
  // The loop below drives the runtime until the service's count passes this value, so the quiet
  // period starts after the request has arrived and does not just measure connection time.
  auto before = service.count(ServiceCall::rtc_configuration);
  while (service.count(ServiceCall::rtc_configuration) == before) rt.context().run_one_for(std::chrono::milliseconds(10));
  // The runtime keeps being driven for another 300 ms, so an answer would be processed if one
  // came; an unfinished task then means that none did.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) rt.context().run_one_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(stalled.is_finished());
  // Stops the request that would otherwise stay open, then lets the runtime unwind it before the
  // fixture is torn down.
  stalled.stop();
  rt.run_until_idle();
}

// Knobs on what the creation answer carries.
TEST_F(DeviceServiceTest, AnswerKnobsSpoilTheCreationAnswer) {
  // The authorization is still correctly signed and has the right scope; the key inside it is
  // simply not the participant's. Verification succeeds, so a participant has to compare the key
  // itself to notice.
  service.set_wrong_participant_key(true);
  auto wrong = join();
  auto keys = keys_of(service.issuer(), wrong.signing_keys);
  ASSERT_TRUE(keys.has_value());
  auto verified = peer::verify_authorization(
      wrong.authorization, *keys, {static_cast<std::uint64_t>(wrong.participant.id), std::string(kMachine), session},
      wall_now());
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_NE(verified->participant_key(), public_key);
  // Its peer authorization still belongs to that authorization.
  EXPECT_TRUE(verify_peer(wrong.peer_connection.authorization, *keys, *verified, wrong.peer_connection.id));
  // Reset before the next knobs are turned, so that the second answer shows their effects alone.
  service.set_wrong_participant_key(false);

  service.set_unpadded_signing_keys(true);
  service.set_answered_participant_id(0);
  auto spoiled = join();
  EXPECT_EQ(spoiled.participant.id, 0);
  ASSERT_EQ(spoiled.signing_keys.size(), 1u);
  // A 32-byte key takes 44 Base64 characters including one padding sign; without it 43 remain,
  // which the participant's strict decoding refuses below.
  EXPECT_EQ(spoiled.signing_keys[0].public_key.size(), 43u);
  auto unusable = keys_of(service.issuer(), spoiled.signing_keys);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().text, "a signing key is not Base64");
}

// Sessions and participants the service does not know, or no longer knows;
// bad requests; a missing token; an agent that cannot answer.
TEST_F(DeviceServiceTest, RefusesWhatItDoesNotKnow) {
  auto unknown = seen(run(norla().get_rtc_configuration("no-such-session")));
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(*unknown.error->reason(), "SESSION_NOT_FOUND");

  // Ids are percent-decoded from the path.
  const std::string odd = service.add_session(std::string(kMachine), "s/1 2:3");
  EXPECT_TRUE(run(norla().get_rtc_configuration(odd)).succeeded());
  // The recorded path keeps its escapes. The slash inside the id must travel as %2F: if it were
  // decoded before the path is split, the id would fall apart into two segments and the session
  // would not be found.
  EXPECT_EQ(service.requests().back().path, "/api/v1/sessions/s%2F1%202%3A3/rtc-configuration");

  auto unauthenticated = seen(run(norla(false).get_rtc_configuration(session)));
  ASSERT_TRUE(unauthenticated.error);
  EXPECT_EQ(unauthenticated.error->status(), 401);

  auto bad_key = join_request();
  // Valid Base64 of 31 bytes, one short of an Ed25519 public key, so the refusal rests on the
  // length and not on the encoding.
  bad_key.public_key = base::encode_base64(std::vector<std::uint8_t>(31, 1));
  auto no_fingerprint = join_request();
  // Without a fingerprint in the offer there is nothing to put into the peer authorization for the
  // participant's side.
  no_fingerprint.offer = "v=0\r\n";
  for (const auto& body : {bad_key, no_fingerprint}) {
    auto s = seen(run(norla().create_participant(session, body)));
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->status(), 400);
  }
  agent->fail_answers(1);
  auto aborted = seen(run(norla().create_participant(session, join_request())));
  ASSERT_TRUE(aborted.error);
  EXPECT_EQ(*aborted.error->reason(), "PEER_CONNECTION_ABORTED");
  // No join has succeeded yet in this test, so an empty list shows that neither the refused
  // requests nor the failed answer led to an authorization.
  EXPECT_TRUE(agent->authorizations().empty());
  // An answer without a fingerprint cannot be authorized: the agent is told
  // to drop the peer connection it answered.
  agent->set_answer("v=0\r\n");
  auto unusable = seen(run(norla().create_participant(session, join_request())));
  ASSERT_TRUE(unusable.error);
  EXPECT_EQ(*unusable.error->reason(), "PEER_CONNECTION_ABORTED");
  // Exactly one entry: the agent is told to close the connection it did answer, but heard nothing
  // for the one where its answer failed.
  EXPECT_EQ(agent->closed(), std::vector<base::Uuid>{agent->offers().back().peer_connection_id});
  // The usable answer has to be restored here, because the joins below would otherwise be aborted
  // too.
  agent->set_answer(ScriptedAgent::answer_sdp());

  auto r = join();
  // Ends the participant from the service's side, without a delete request from its client; the
  // next renewal is how the client finds out.
  service.remove_participant(r.participant.id);
  auto gone = seen(run(norla().renew_participant(session, pid(r), {})));
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(*gone.error->reason(), "PARTICIPANT_NOT_FOUND");

  // Still live when the session is closed, so closing the session has a participant to end.
  auto other = join();
  service.close_session(session);
  // A closed session stays known: the reason is SESSION_CLOSED, while an id that was never added
  // gives SESSION_NOT_FOUND.
  auto closed = seen(run(norla().create_participant(session, join_request())));
  ASSERT_TRUE(closed.error);
  EXPECT_EQ(*closed.error->reason(), "SESSION_CLOSED");
  // The agent hears of both ends, in turn with its other calls.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // close_session may return before the agent has been told, so the test polls for up to five
  // seconds. If the time runs out, the comparison below fails and the test does not hang.
  while (agent->ended_participants().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(agent->ended_participants(), (std::vector<std::int64_t>{r.participant.id, other.participant.id}));
}

// What the controller and the connection find before a join: sessions by
// machine and user, one desktop session per user and machine, machines, and
// privilege requests from raised to decided, each change announced.
TEST_F(DeviceServiceTest, SessionsMachinesAndPrivilegeRequests) {
  // Filled by the publisher callback and read at the end, both under events_mu, so the callback
  // may run on a thread other than the test's.
  std::vector<norla_testing::ServiceEvent> events;
  std::mutex events_mu;
  service.set_event_publisher([&](const norla_testing::ServiceEvent& e) {
    std::lock_guard lock(events_mu);
    events.push_back(e);
  });
  const auto machine = *base::Uuid::parse(kMachine);
  v1::MachineResource listed;
  listed.id = machine;
  listed.name = "build host";
  listed.public_key = base::encode_base64(filled(3));
  // Creating a session or raising a privilege request for a machine needs that machine to be
  // listed, so this precedes both; the calls below with an unlisted machine are refused.
  service.add_machine(listed);
  auto machines = run(norla().list_machines({}));
  ASSERT_TRUE(machines.succeeded());
  EXPECT_EQ(machines.value()->items, std::vector<v1::MachineResource>{listed});

  // The fixture leaves user_id at its default, so the default options name the owner of its
  // session.
  v1::SessionListQuery mine{.machine_id = std::string(kMachine), .user_id = DeviceServiceOptions{}.user_id};
  auto sessions = run(norla().list_sessions(mine));
  ASSERT_TRUE(sessions.succeeded());
  ASSERT_EQ(sessions.value()->items.size(), 1u);
  EXPECT_EQ(sessions.value()->items[0].id, session);
  EXPECT_EQ(sessions.value()->items[0].desktop->mode, v1::DesktopMode::seamless);
  EXPECT_EQ(sessions.value()->items[0].state, v1::SessionState::open);

  v1::CreateSessionRequest desktop{v1::DesktopRequest{.mode = v1::DesktopMode::seamless}, machine};
  // The refusal carries the id of the existing session in its metadata, so a client can go to that
  // session without a search.
  auto second = seen(run(norla().create_session(desktop)));
  ASSERT_TRUE(second.error);
  EXPECT_EQ(*second.error->reason(), "USER_HAS_DESKTOP_SESSION");
  ASSERT_NE(second.error->metadata_value("sessionId"), nullptr);
  EXPECT_EQ(*second.error->metadata_value("sessionId"), session);
  auto elsewhere = seen(run(norla().create_session({desktop.desktop, base::Uuid{}})));
  ASSERT_TRUE(elsewhere.error);
  EXPECT_EQ(*elsewhere.error->reason(), "MACHINE_NOT_FOUND");
  // Without a desktop part the limit of one desktop session does not apply, and the same user gets
  // a second session on the same machine.
  auto terminal = run(norla().create_session({std::nullopt, machine}));
  ASSERT_TRUE(terminal.succeeded());
  EXPECT_EQ(terminal.value()->desktop, std::nullopt);
  // With two sessions and one per page, page two holds the one created last, while total_count
  // still counts both and not just the page.
  auto page_two = run(norla().list_sessions({.page = 2, .page_size = 1}));
  ASSERT_TRUE(page_two.succeeded());
  EXPECT_EQ(page_two.value()->total_count, 2);
  ASSERT_EQ(page_two.value()->items.size(), 1u);
  EXPECT_EQ(page_two.value()->items[0].id, terminal.value()->id);
  service.close_session(session);
  // Closing removes a session from the default listing but not from the service: one of two is
  // listed, both with include_closed, and the closed one can still be read by its id.
  EXPECT_EQ(run(norla().list_sessions({})).value()->total_count, 1);
  EXPECT_EQ(run(norla().list_sessions({.include_closed = true})).value()->total_count, 2);
  EXPECT_EQ(run(norla().get_session(session)).value()->state, v1::SessionState::closed);
  // A client's close ends a session as the operator's does.
  auto other = run(norla().create_session({std::nullopt, machine}));
  ASSERT_TRUE(other.succeeded());
  auto closed = run(norla().close_session(other.value()->id));
  ASSERT_TRUE(closed.succeeded());
  EXPECT_EQ(closed.value()->state, v1::SessionState::closed);
  EXPECT_EQ(closed.value()->close_reason, v1::SessionCloseReason::close_requested);
  auto missing = seen(run(norla().close_session("no-such-session")));
  ASSERT_TRUE(missing.error && missing.error->reason());
  EXPECT_EQ(*missing.error->reason(), "SESSION_NOT_FOUND");

  // An empty draft lets the service fill in machine and session. The fixture's session and the one
  // closed by the client are no longer live, so the session without a desktop is the one left to
  // choose.
  auto raised = service.raise_privilege_request({});
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->machine_id, machine);
  EXPECT_EQ(raised->session_id, terminal.value()->id) << "the machine's live session";
  norla_testing::PrivilegeRequestDraft lapsed;
  // A lifetime of zero has lapsed as soon as the request is raised. Raising it still succeeds and
  // is announced, but it is missing from the pending list below and cannot be decided.
  lapsed.lifetime = std::chrono::seconds(0);
  auto expired = service.raise_privilege_request(lapsed);
  ASSERT_TRUE(expired);
  norla_testing::PrivilegeRequestDraft unlisted;
  unlisted.machine_id = base::Uuid{};
  EXPECT_FALSE(service.raise_privilege_request(unlisted));

  auto pending = run(norla().list_privilege_requests({.state = v1::PrivilegeRequestState::pending}));
  ASSERT_TRUE(pending.succeeded());
  EXPECT_EQ(pending.value()->items, std::vector<v1::PrivilegeRequestResource>{*raised});
  auto approved = run(norla().approve_privilege_request(raised->id.to_string()));
  ASSERT_TRUE(approved.succeeded());
  EXPECT_EQ(approved.value()->state, v1::PrivilegeRequestState::approved);
  EXPECT_EQ(service.privilege_request(raised->id)->state, v1::PrivilegeRequestState::approved);
  // A request that was decided or has expired is reported as not pending, while an unknown id is
  // reported as not found. Denying the approved one must not overturn the approval.
  for (const auto& [id, reason] : {std::pair{raised->id.to_string(), "PRIVILEGE_REQUEST_NOT_PENDING"},
                                   std::pair{expired->id.to_string(), "PRIVILEGE_REQUEST_NOT_PENDING"},
                                   std::pair{std::string("no-such-request"), "PRIVILEGE_REQUEST_NOT_FOUND"}}) {
    auto refused = seen(run(norla().deny_privilege_request(id, std::string("no"))));
    ASSERT_TRUE(refused.error) << id;
    EXPECT_EQ(*refused.error->reason(), reason) << id;
  }
  EXPECT_EQ(service.privilege_request(expired->id)->state, v1::PrivilegeRequestState::expired);

  std::lock_guard lock(events_mu);
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& e : events) names.emplace_back(e.name, e.data);
  // Both raised requests are announced, the lapsed one included, but there is one decision event,
  // for the approval. Expiry, the refused denials and the draft for the unlisted machine publish
  // nothing. The data carries the id alone, so a listener has to read the request for its state.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"marquen.norla.privilege.requested", R"({"id":")" + raised->id.to_string() + R"("})"},
                       {"marquen.norla.privilege.requested", R"({"id":")" + expired->id.to_string() + R"("})"},
                       {"marquen.norla.privilege.decided", R"({"id":")" + raised->id.to_string() + R"("})"}}));
}

// The start function for commands: a bound port and the authority's
// certificate in the named file.
TEST(StartDeviceService, BindsAndWritesTheAuthority) {
  std::string file = ::testing::TempDir() + "/norla-service-ca.pem";
  // Port 0 lets the system choose a free port, so the test does not collide with other services;
  // the chosen port is then read back from the service.
  auto service = norla_testing::start_device_service(std::make_shared<ScriptedAgent>(), 0, file);
  EXPECT_GT(service->port(), 0);
  EXPECT_EQ(service->ca_file(), file);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The file must equal the certificate text exactly, so a client can load either one and trust
  // the same authority.
  EXPECT_EQ(text.str(), service->ca_pem());
  EXPECT_THAT(text.str(), ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
}

}  // namespace
