/*
 * Runs join_participant and leave_participant on a simulated clock against a scripted service, and
 * checks the calls made, the time spent and the error text. A join test builds a JoinFixture,
 * swaps in callbacks that make the service or the offer maker misbehave, and then calls join(),
 * which drives the coroutine to its end. Since no agent ever connects, these joins end in an
 * error, and the text, the pauses and the closed links show which path was taken. The leave test
 * needs no fixture: it fills in a Participant by hand and looks at its end reason and the log.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/participant/participant.h"
#include "desktop/session/participant/participant_api.h"
#include "desktop/session/participant/testing/fake_peers.h"
#include "desktop/session/participant/testing/scripted_api.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
using testing::network_error;
using testing::service_error;
using namespace std::chrono_literals;
namespace v1 = norla::v1;

constexpr std::int64_t kParticipant = 17;

// A join against a scripted service whose offers are in-memory links: the
// agent never greets, so a join that gets past the service's answer waits
// out its 40 seconds.
struct JoinFixture {
  // Declared first, so it is destroyed after the members below, which may still hold work tied to
  // it.
  TestRuntime rt;
  std::shared_ptr<testing::ScriptedParticipantApi> api = std::make_shared<testing::ScriptedParticipantApi>();
  std::shared_ptr<testing::FakeOfferMaker> offers = std::make_shared<testing::FakeOfferMaker>();
  testing::ServiceSigner service;
  base::testing::LogCapture logs{base::log::Level::info};
  // How the service answers a creation, given the request.
  std::function<v1::SignedMessage(const std::string& public_key)> authorize;
  // Goes into the answer's participant id and its peer authorization, while the default authorize
  // keeps signing for kParticipant. Setting it to 0 therefore spoils the id without touching the
  // participant's own authorization.
  std::int64_t participant_id = kParticipant;

  // Sets up a service that accepts. The callbacks capture this, so a fixture must stay where it
  // was built and must not be copied or moved.
  JoinFixture() {
    api->on_rtc_configuration = [] { return v1::RtcConfiguration{}; };
    api->on_delete_participant = []() -> ApiResult<void> { return {}; };
    // Signs for the very key the request carries, which is what makes the default answer hold. The
    // key is decoded without a check, so the request has to carry valid Base64.
    authorize = [this](const std::string& public_key) {
      auto key = *base::decode_base64(public_key);
      return service.authorize(kParticipant, "m1", "s1", key, rt.clock().system_now());
    };
    accept();
  }

  // Builds an answer whose parts agree with each other. The participant's authorization has to be
  // made first, because the peer authorization is issued over its message. The 0xB2 fingerprint
  // appears both in the SDP answer and in the peer authorization, so the two match.
  v1::CreateParticipantResponse answer(const v1::CreateParticipantRequest& request) {
    v1::CreateParticipantResponse a;
    a.participant.id = participant_id;
    a.signing_keys = {service.signing_key()};
    a.authorization = authorize(request.public_key);
    a.peer_connection.id = *base::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
    a.peer_connection.answer = virtualdesktop::peer::testing::sdp_with_fingerprint(0xB2);
    a.peer_connection.authorization =
        service.authorize_peer_connection(participant_id, "m1", "s1", a.peer_connection.id.bytes(), 0xA1, 0xB2,
                                          a.authorization.message, rt.clock().system_now());
    a.peer_connection.candidates = {{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0"}};
    a.peer_connection.candidates_complete = true;
    return a;
  }
  // The handler calls answer() at the time of the request, so a test can still replace authorize
  // or participant_id after the fixture is built.
  void accept() {
    api->on_create_participant = [this](const v1::CreateParticipantRequest& r) -> ApiResult<v1::CreateParticipantResponse> {
      return answer(r);
    };
  }

  // Runs one join to completion and hands back its result. The spawned task returns nothing, so
  // the result travels through a shared optional.
  base::Result<Participant, ParticipantError> join() {
    auto outcome = std::make_shared<std::optional<base::Result<Participant, ParticipantError>>>();
    // Request and outcome are passed as parameters, not captured: parameters are kept in the
    // coroutine's frame, while captures would live in this temporary lambda and be gone when the
    // coroutine resumes.
    auto h = rt.spawn([](JoinRequest request, decltype(outcome) out) -> base::Task<void> {
      out->emplace(co_await join_participant(std::move(request)));
    }(JoinRequest{api, offers, "s1", "m1", virtualdesktop::transport::SessionChannelTypes::shared(), {}}, outcome));
    // The outcome is filled only once the task has finished, and the line below dereferences it,
    // so the run has to come first.
    EXPECT_TRUE(rt.run(h.join()));
    return std::move(**outcome);
  }
};

// Turns a success into plain text as well, so that an unexpected join shows up as a text mismatch
// instead of reading an error that is not there.
std::string error_text(const base::Result<Participant, ParticipantError>& r) {
  return r ? std::string("joined") : r.error().text();
}

// The service accepts at once, so the whole 40 seconds on the simulated clock are spent waiting
// for a connection.
TEST(Join, TheAgentNeverComingUpEndsTheJoinAfterFortySecondsAndLeaves) {
  JoinFixture f;
  const auto start = f.rt.clock().now();
  auto r = f.join();
  EXPECT_EQ(error_text(r), "the connection did not come up: no PeerConnection came up in time");
  EXPECT_EQ(f.rt.clock().now() - start, 40s);
  // Meanwhile the participant's tasks go on as usual (renewals, and new
  // PeerConnections for the one the agent never took up); the join itself
  // asks for the configuration, creates once and finally leaves.
  const auto calls = f.api->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(f.api->count("create s1 "), 1u);
  EXPECT_EQ(calls[0], "rtc s1");
  // Exactly the members the service is to see, in their order.
  ASSERT_TRUE(calls[1].starts_with(R"(create s1 {"client_name":"marquen-norla-desktop","offer":"offer-1\n)"))
      << calls[1];
  // A 32-byte public key has 256 bits; at 6 bits a character that takes 43 Base64 characters, and
  // one "=" fills the last group to 44 in all.
  EXPECT_TRUE(std::regex_search(calls[1], std::regex(R"(","public_key":"[A-Za-z0-9+/]{43}="\}$)"))) << calls[1];
  EXPECT_EQ(calls.back(), "delete s1/17");
  EXPECT_EQ(f.api->count("delete s1/17"), 1u);
  // The first PeerConnection got the agent's answer and candidate.
  const auto links = f.offers->links();
  ASSERT_GE(links.size(), 1u);
  const auto& link = links[0];
  EXPECT_EQ(link->descriptions(), (std::vector<std::pair<std::string, bool>>{
                                      {virtualdesktop::peer::testing::sdp_with_fingerprint(0xB2), false}}));
  EXPECT_EQ(link->candidates().size(), 1u);
  // Lets the work queued by the participant's release run before the link is checked.
  f.rt.run_until_idle();
  EXPECT_TRUE(link->closed());
  // Released, the participant makes no further calls.
  f.rt.advance(1min);
  EXPECT_EQ(f.api->calls().size(), calls.size());
}

// Pins the order of the first steps: the RTC configuration, then the offer, then the creation
// call. A failure in one of the first two must stop the join before the service has a participant
// to delete.
TEST(Join, FailuresBeforeTheCreationCallMakeNoParticipant) {
  {
    JoinFixture f;
    f.api->on_rtc_configuration = []() -> ApiResult<v1::RtcConfiguration> {
      return base::make_unexpected(service_error(500, "INTERNAL"));
    };
    auto r = f.join();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().api());
    // Comparing the whole list also shows that no deletion was sent for a participant that never
    // existed.
    EXPECT_EQ(f.api->calls(), std::vector<std::string>{"rtc s1"});
    EXPECT_EQ(f.offers->made(), 0u);
  }
  {
    JoinFixture f;
    f.offers->fail_with = "no offer";
    EXPECT_EQ(error_text(f.join()), "the connection did not come up: no offer");
    EXPECT_EQ(f.api->count("create"), 0u);
  }
}

// An unavailable session has not used up the offer, so the join repeats the call with it. The
// service's delay is followed when the error carries one, otherwise the pause is one second.
TEST(Join, AnUnavailableSessionGetsTheSameOfferAfterItsRetryDelay) {
  JoinFixture f;
  int calls = 0;
  f.api->on_create_participant = [&](const v1::CreateParticipantRequest& r) -> ApiResult<v1::CreateParticipantResponse> {
    if (++calls == 1) return base::make_unexpected(service_error(503, "SESSION_UNAVAILABLE", 3s));
    if (calls == 2) return base::make_unexpected(service_error(503, "SESSION_UNAVAILABLE"));
    return f.answer(r);
  };
  const auto start = f.rt.clock().now();
  (void)f.join();
  // The first refusal asks for 3 s, the second names no delay and costs 1 s, and the third call is
  // accepted. The 40 seconds for the connection start only then, which gives 44 s in all.
  EXPECT_EQ(f.rt.clock().now() - start, 3s + 1s + 40s);
  const auto calls_made = f.api->calls();
  ASSERT_GE(calls_made.size(), 4u);
  // Index 0 is the call for the RTC configuration, so the three creations are at 1 to 3. They all
  // carry the first offer.
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(calls_made[i].starts_with(R"(create s1 {"client_name":"marquen-norla-desktop","offer":"offer-1)")) << calls_made[i];
  const auto logged = f.logs.with_message("the session did not take the participant");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].ends_with("tries=1")) << logged[0];
  EXPECT_TRUE(logged[1].ends_with("tries=2")) << logged[1];
}

// The limit counts calls, not retries: the thirtieth refusal is still logged and then becomes the
// join's error.
TEST(Join, CreationGivesUpAfterThirtyCalls) {
  JoinFixture f;
  f.api->on_create_participant = [](const v1::CreateParticipantRequest&) -> ApiResult<v1::CreateParticipantResponse> {
    return base::make_unexpected(service_error(503, "SESSION_UNAVAILABLE"));
  };
  auto r = f.join();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().api());
  EXPECT_EQ(f.api->count("create"), 30u);
  const auto logged = f.logs.with_message("the session did not take the participant");
  ASSERT_EQ(logged.size(), 30u);
  EXPECT_TRUE(logged[29].ends_with("tries=30")) << logged[29];
  // Thirty calls shared one offer, and the join closes its link when it gives up.
  ASSERT_EQ(f.offers->made(), 1u);
  EXPECT_TRUE(f.offers->links()[0]->closed());
}

// An abort spends the offer, so each further call needs a new one, unlike an unavailable session.
// The pause doubles from 50 ms, and the network error on the fourth call is returned straight
// away.
TEST(Join, AnAbortedPeerConnectionIsReplacedAfterAGrowingPauseOtherFailuresEndTheJoin) {
  JoinFixture f;
  int calls = 0;
  std::vector<base::Clock::time_point> at;
  f.api->on_create_participant = [&](const v1::CreateParticipantRequest&) -> ApiResult<v1::CreateParticipantResponse> {
    // Nothing but the pauses moves the simulated clock between calls, so the gaps between these
    // times are the pauses themselves.
    at.push_back(f.rt.clock().now());
    if (++calls <= 3) return base::make_unexpected(service_error(409, "PEER_CONNECTION_ABORTED"));
    return base::make_unexpected(network_error());
  };
  auto r = f.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), network_error().text());
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[1] - at[0], 50ms);
  EXPECT_EQ(at[2] - at[1], 100ms);
  EXPECT_EQ(at[3] - at[2], 200ms);
  EXPECT_EQ(f.rt.clock().now(), at[3]) << "the failure that ends the join is not waited after";
  const auto calls_made = f.api->calls();
  ASSERT_EQ(calls_made.size(), 5u);
  // Call 0 asked for the configuration; creation i must carry offer i, which proves that no offer
  // was reused after an abort.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(calls_made[i].find("offer-" + std::to_string(i)), std::string::npos) << calls_made[i];
  }
  ASSERT_EQ(f.offers->made(), 4u);
  for (const auto& link : f.offers->links()) EXPECT_TRUE(link->closed());
}

// Checks the whole pause schedule when no call ever succeeds, including that the last error is
// passed on and each link made on the way is closed.
TEST(Join, AbortedOnEveryCallGivesUpAfterThirtyCallsAtMostTenASecond) {
  JoinFixture f;
  std::vector<base::Clock::time_point> at;
  f.api->on_create_participant = [&](const v1::CreateParticipantRequest&) -> ApiResult<v1::CreateParticipantResponse> {
    at.push_back(f.rt.clock().now());
    return base::make_unexpected(service_error(409, "PEER_CONNECTION_ABORTED"));
  };
  auto r = f.join();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().api());
  EXPECT_TRUE(has_service_reason(*r.error().api(), "PEER_CONNECTION_ABORTED"));
  ASSERT_EQ(at.size(), 30u);
  // The clock still stands at the last call, so no pause follows once the attempts are used up.
  EXPECT_EQ(f.rt.clock().now(), at.back());
  // 50 ms doubling, then a second between calls: the run ends within 26 s.
  EXPECT_EQ(at.back() - at.front(), 50ms + 100ms + 200ms + 400ms + 800ms + 24 * 1s);
  // Slides a window over the calls: a call and the tenth one after it must lie at least a second
  // apart. The tightest window is the first, with 1.55 s of doubling pauses and five full seconds,
  // 6.55 s.
  for (std::size_t first = 0; first + 10 < at.size(); ++first) EXPECT_GE(at[first + 10] - at[first], 1s) << first;
  EXPECT_EQ(f.offers->made(), 30u);
  for (const auto& link : f.offers->links()) EXPECT_TRUE(link->closed());
}

// Each case spoils one aspect of an otherwise consistent answer, so the error text shows which
// check refused it.
TEST(Join, TheServicesAnswerMustHold) {
  struct Case {
    std::string name;
    std::function<void(JoinFixture&)> setup;
    std::string text;
  };
  const Case cases[] = {
      {"participant id 0", [](JoinFixture& f) { f.participant_id = 0; }, "no participant id"},
      {"negative participant id", [](JoinFixture& f) { f.participant_id = -4; }, "no participant id"},
      {"another participant key",
       [](JoinFixture& f) {
         // The signature, participant and session are right here; only the key differs from the
         // one in the request. Without this check an authorization issued for someone else's key
         // would be accepted.
         f.authorize = [&f](const std::string&) {
           const auto other = crypto::Ed25519KeyPair::generate();
           return f.service.authorize(kParticipant, "m1", "s1", other.public_key(), f.rt.clock().system_now());
         };
       },
       "it names another participant key"},
      {"another session",
       [](JoinFixture& f) {
         // Correctly signed for the participant's key, but for session s2 while the join asked for
         // s1.
         f.authorize = [&f](const std::string& pk) {
           return f.service.authorize(kParticipant, "m1", "s2", *base::decode_base64(pk), f.rt.clock().system_now());
         };
       },
       "for another session"},
      {"signed by an unlisted key",
       [](JoinFixture& f) {
         // The claims match the request, but answer() lists only the fixture's own signing key, so
         // this second signer is unknown to the join.
         f.authorize = [&f](const std::string& pk) {
           testing::ServiceSigner other;
           return other.authorize(kParticipant, "m1", "s1", *base::decode_base64(pk), f.rt.clock().system_now());
         };
       },
       "the signature does not verify"},
      // The answer's own issue time does not set the clock it is checked
      // against: a service an hour ahead is not taken at its word.
      {"issued an hour ahead",
       [](JoinFixture& f) {
         f.authorize = [&f](const std::string& pk) {
           return f.service.authorize(kParticipant, "m1", "s1", *base::decode_base64(pk),
                                      f.rt.clock().system_now() + 1h);
         };
       },
       "not valid yet"},
      {"expired long ago",
       [](JoinFixture& f) {
         // Issued two hours ago with ten minutes to live, so it ran out 1 h 50 min before the join
         // looks at it.
         f.authorize = [&f](const std::string& pk) {
           return f.service.authorize(kParticipant, "m1", "s1", *base::decode_base64(pk),
                                      f.rt.clock().system_now() - 2h, 10min);
         };
       },
       "expired"},
      {"not an authorization",
       [](JoinFixture& f) {
         f.authorize = [](const std::string&) {
           return v1::SignedMessage{"key-1", base::Bytes::copy_from(std::string_view("\xff")), {}};
         };
       },
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the call counts and the offers made from adding up
    // across cases.
    JoinFixture f;
    c.setup(f);
    auto r = f.join();
    EXPECT_EQ(error_text(r), "the service's authorization does not hold: " + c.text);
    // Nothing more is asked of the service; the lease ends the participant.
    EXPECT_EQ(f.api->count("delete"), 0u);
    // The refused answer must not leave the offer's link open.
    ASSERT_EQ(f.offers->made(), 1u);
    EXPECT_TRUE(f.offers->links()[0]->closed());
  }
}

// The fixture's valid key still comes first in the list and did sign the authorization, yet one
// undecodable entry is enough to refuse the whole answer.
TEST(Join, ASigningKeyThatIsNotBase64RefusesTheAnswer) {
  JoinFixture f;
  f.api->on_create_participant = [&](const v1::CreateParticipantRequest& r) -> ApiResult<v1::CreateParticipantResponse> {
    auto a = f.answer(r);
    a.signing_keys.push_back({"key-2", "AAAA"});
    // Cutting one character leaves "AAA", an incomplete Base64 group of four.
    a.signing_keys.back().public_key.pop_back();
    return a;
  };
  EXPECT_EQ(error_text(f.join()), "the service's authorization does not hold: a signing key is not Base64");
}

}  // namespace
}  // namespace desktop::session

namespace desktop::session {
namespace {

// Leaving has to come to the same end whether the deletion works, finds nothing to delete or
// cannot be sent at all; a failure shows only in the log.
TEST(Leave, MarksTheEndAndOnlyLogsAFailedDeletion) {
  struct Case {
    std::string name;
    std::optional<desktop_service::NorlaApiError> failure;
  };
  const Case cases[] = {{"deleted", std::nullopt},
                        {"already gone", testing::service_error(404, "PARTICIPANT_NOT_FOUND")},
                        {"not signed in", desktop_service::NorlaApiError(desktop_signin::AccountError::not_signed_in())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TestRuntime rt;
    base::testing::LogCapture logs{base::log::Level::info};
    auto api = std::make_shared<testing::ScriptedParticipantApi>();
    api->on_delete_participant = [&]() -> ApiResult<void> {
      if (c.failure) return base::make_unexpected(*c.failure);
      return {};
    };
    Participant p;
    p.api = api;
    // The slash, the space and the negative id must reach the API call unchanged, as the expected
    // "delete a/b c/-3" shows; leaving neither checks nor escapes them.
    p.session_id = "a/b c";
    p.participant_id = -3;
    p.end_reason_sender = std::make_shared<EndReasonSender>();
    // Records another reason beforehand, so the test can tell that leaving replaces it.
    record_participant_end_reason(*p.end_reason_sender, "WebRTC: gone");
    // Keeps a share of the sender, because p is moved into the coroutine on the next line.
    auto end = p.end_reason_sender;
    rt.run([](Participant p) -> base::Task<void> { co_await leave_participant(std::move(p)); }(std::move(p)));
    // Whatever was recorded, the participant has now simply ended.
    EXPECT_EQ(end->current(), EndReason(ParticipantEnd{}));
    EXPECT_EQ(api->calls(), std::vector<std::string>{"delete a/b c/-3"});
    const auto logged = logs.with_message("leaving the session failed; the lease ends it");
    if (!c.failure) {
      // A successful deletion logs nothing, not even at info level.
      EXPECT_TRUE(logs.lines().empty());
    } else {
      // Compares the full line, which pins the level as well: a failed deletion is info, not a
      // warning, since the lease ends the participant anyway.
      EXPECT_EQ(logged, std::vector<std::string>{"INFO desktop_session::participant leaving the session failed; the "
                                                 "lease ends it error=" + c.failure->text()});
    }
  }
}

}  // namespace
}  // namespace desktop::session
