// The participant against the stand-ins of the device service (loopback
// HTTPS) and of the machine's agent (our native peer connection and
// transport in the answering role), in a private network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/race.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "base/version.h"
#include "desktop/signin/oidc/provider_http.h"
#include "desktop/signin/oidc/testing/no_provider_http.h"
#include "desktop/session/channels/service_channels.h"
#include "desktop/session/handshake/session_handshake.h"
#include "desktop/session/participant/participant.h"
#include "http/connector.h"
#include "testing/agent/agent.h"
#include "testing/service/device_service.h"

namespace desktop::session {
namespace {

using namespace std::chrono_literals;
using norla::testing::agent::Agent;
using norla::testing::agent::AgentOptions;
using norla::testing::agent::GreetingFault;
using norla_testing::ServiceCall;
namespace peer = virtualdesktop::peer;

// Used twice in request(), as the key of the cached token and as the project of the NorlaApi; the
// two must agree for the prepared token to be found.
constexpr std::string_view kProject = "project-1";

class ParticipantEndToEnd : public ::testing::Test {
 protected:
  // Client and agent share this one native stack; both run on this machine, hence the loopback
  // candidates.
  void SetUp() override {
    auto s = peer::NativeStack::start({.use_loopback = true});
    ASSERT_TRUE(s) << s.error().text;
    stack_ = *s;
  }
  // The agent is stopped and the service dropped while the runtime still works; the agent and the
  // stack are released only after the runtime's shutdown. `agent_` is null when SetUp failed or
  // start() was not called.
  void TearDown() override {
    if (agent_) agent_->stop();
    service_.reset();
    runtime_.shutdown(2s);
    agent_.reset();
    stack_.reset();
  }

  // The agent comes first because the service is built around it. The HTTP client is given the
  // service's own CA, without which its HTTPS certificate would not be accepted.
  void start(GreetingFault fault = GreetingFault::none) {
    AgentOptions options;
    options.machine_key_seed.fill(7);
    options.greeting_fault = fault;
    agent_ = Agent::create(runtime_.executor(), stack_, std::move(options));
    service_ = std::make_unique<norla_testing::DeviceService>(agent_);
    // The machine name must match `machine_id` in request().
    session_id_ = service_->add_session("machine-1");
    auto connector = http::build_http_client(runtime_.executor(), {base::Bytes::copy_from(service_->ca_pem())}, {},
                                             base::kUserAgent);
    ASSERT_TRUE(connector) << connector.error().text();
    http_ = connector->http;
  }

  JoinRequest request() {
    auto login = std::make_shared<desktop_signin::Login>(
        desktop_signin::OidcProvider("https://id.test", "desktop",
                                      std::make_shared<desktop_signin::testing::NoProviderHttp>()),
        account::v1::AccountClient(http_, "https://account.test/"), std::nullopt,
        desktop_signin::SignInState{"refresh", "access", runtime_.clock().now() + 24h});
    const auto far = runtime_.clock().now() + 24h;
    login->scoped_tokens.entries.emplace(
        std::string(kProject),
        desktop_signin::ScopedTokenCache::Entry{desktop_signin::ScopedToken{"scoped", {}, far}, far});
    JoinRequest r;
    r.api = make_participant_api(desktop_service::NorlaApi(http_, service_->base_url(), login, std::string(kProject)));
    r.offers = make_native_offer_maker(runtime_.executor(), peer::NativePeerConnector(stack_));
    r.session_id = session_id_;
    r.machine_id = "machine-1";
    r.channel_types = virtualdesktop::transport::SessionChannelTypes::shared();
    r.machine_key = agent_->machine_key();
    return r;
  }

  // Joins; the participant, when joined, stays in `participant_`.
  std::string join() {
    std::string error;
    // The lambda captures nothing and takes parameters instead, since a coroutine's frame keeps
    // its parameters but not the lambda's captures. The two references stay valid because block_on
    // waits here.
    auto r = runtime_.block_on([](JoinRequest req, std::optional<Participant>& out, std::string& err) -> base::Task<void> {
      auto joined = co_await join_participant(std::move(req));
      if (joined) {
        out.emplace(std::move(*joined));
      } else {
        err = joined.error().text();
      }
    }(request(), participant_, error));
    // Checks only that block_on gave a result. A refused join shows in the returned text, which is
    // empty on success.
    EXPECT_TRUE(r);
    return error;
  }

  void leave() {
    if (!participant_) return;
    runtime_.block_on([](Participant p) -> base::Task<void> { co_await leave_participant(std::move(p)); }(
        std::move(*participant_)));
    // The optional still counts as filled after the move, so it's reset to make a second leave()
    // do nothing.
    participant_.reset();
  }

  std::shared_ptr<peer::NativeStack> stack_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2}};
  std::shared_ptr<Agent> agent_;
  std::unique_ptr<norla_testing::DeviceService> service_;
  std::string session_id_;
  std::shared_ptr<http::HttpClient> http_;
  // Declared after the runtime and the stack, so it is destroyed before them if a test stops
  // early.
  std::optional<Participant> participant_;
  base::testing::LogCapture logs_{base::log::Level::info};
};

TEST_F(ParticipantEndToEnd, JoinsGreetsAndRenewsEveryFifteenSeconds) {
  start();
  ASSERT_EQ(join(), "");
  const auto joined_at = std::chrono::steady_clock::now();

  const auto joined = logs_.with_message("joined");
  ASSERT_EQ(joined.size(), 1u);
  // The very first creation succeeded, without a retry.
  EXPECT_TRUE(joined[0].ends_with("tries=1")) << joined[0];
  const auto created = service_->requests(ServiceCall::create_participant);
  ASSERT_EQ(created.size(), 1u);
  // The pattern must match the whole body, so client_name comes first and public_key last. A
  // 32-byte key is 256 bits, which takes 43 base64 characters (258 bits) and one "=".
  EXPECT_TRUE(std::regex_match(
      created[0].body,
      std::regex(R"(\{"client_name":"marquen-norla-desktop","offer":"v=0.*","public_key":"[A-Za-z0-9+/]{43}="\})")))
      << created[0].body.substr(0, 80);

  // The session channel over the peer link: the agent names this
  // participant and grants what was asked.
  struct Greeting {
    std::string error;
    std::uint64_t participant_id = 0;
    std::unordered_set<std::string> types;
  } greeting;
  runtime_.block_on([](std::shared_ptr<virtualdesktop::transport::Connection> c, Greeting& g) -> base::Task<void> {
    auto h = co_await run_session_handshake_within(std::move(c), seamless_channel_names());
    if (!h) {
      g.error = h.error().text();
      co_return;
    }
    g.participant_id = h->participant_id;
    g.types = h->channel_types;
    // The results are copied out before the close is sent; the channel isn't needed afterwards.
    co_await send_session_close(h->channel.sender());
  }(participant_->connection, greeting));
  ASSERT_EQ(greeting.error, "");
  EXPECT_EQ(greeting.participant_id, static_cast<std::uint64_t>(participant_->participant_id));
  const auto asked = seamless_channel_names();
  // Compared as sets, since the order of the granted channels doesn't matter.
  EXPECT_EQ(greeting.types, std::unordered_set<std::string>(asked.begin(), asked.end()));

  // Renewals at 15 s and 30 s, and no third one within 40 s.
  ASSERT_TRUE(service_->wait_for(ServiceCall::renew_participant, 1, 20s));
  const auto first = std::chrono::steady_clock::now() - joined_at;
  ASSERT_TRUE(service_->wait_for(ServiceCall::renew_participant, 2, 20s));
  const auto second = std::chrono::steady_clock::now() - joined_at;
  // A third renewal would be due 45 s after the task's start. Even if the join took 3 s longer
  // after that start, it would fall at 42 s on this clock, past the count at 40 s.
  std::this_thread::sleep_until(joined_at + 40s);
  EXPECT_EQ(service_->count(ServiceCall::renew_participant), 2u);
  // The renewal task starts just before the join's wait for the transport.
  EXPECT_GT(first, 12s);
  // `joined_at` is taken after the join, later than the task's start, so the times come out short:
  // with 1 s of waiting in between, renewals show at about 14 s and 29 s. The ranges allow 3 s
  // below and 1 s above the nominal 15 s and 30 s.
  EXPECT_LT(first, 16s);
  EXPECT_GT(second, 27s);
  EXPECT_LT(second, 31s);
  EXPECT_EQ(participant_->end_reason.peek(), std::nullopt);

  leave();
  // The explicit leave reached the service; the participant was not just left to its lease.
  EXPECT_EQ(service_->count(ServiceCall::delete_participant), 1u);
  EXPECT_TRUE(logs_.with_message("leaving the session failed; the lease ends it").empty());
}

// A handshake on a fresh session channel: the transport carries.
std::string greet(base::Runtime& runtime, std::shared_ptr<virtualdesktop::transport::Connection> connection) {
  // Starts non-empty, so a handshake that never ran can't pass for a success, which is the empty
  // text.
  std::string error = "not run";
  runtime.block_on([](std::shared_ptr<virtualdesktop::transport::Connection> c, std::string& e) -> base::Task<void> {
    auto h = co_await run_session_handshake_within(std::move(c), {"marquen.norla.terminal.v1"}, 20s);
    e = h ? "" : h.error().text();
  }(std::move(connection), error));
  return error;
}

TEST_F(ParticipantEndToEnd, ALostPeerConnectionIsReplacedAndTheChannelsMoveOver) {
  start();
  ASSERT_EQ(join(), "");
  ASSERT_EQ(greet(runtime_, participant_->connection), "");

  std::optional<base::Uuid> first;
  // Polls for at most 10 s. Reports of other kinds are discarded, and the pause applies only when
  // the queue is empty.
  for (auto until = std::chrono::steady_clock::now() + 10s; !first && std::chrono::steady_clock::now() < until;) {
    auto report = agent_->reports().try_recv();
    if (!report) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (auto* greeted = std::get_if<norla::testing::agent::GreetedReport>(&*report)) first = greeted->peer_connection_id;
  }
  ASSERT_TRUE(first);
  // Closed from the agent's side, so the participant meets it as a loss and not as its own doing.
  runtime_.block_on(agent_->close_peer_connection(*first));

  // The participant asks the service for a new PeerConnection and relays the
  // transport's two migration steps.
  ASSERT_TRUE(service_->wait_for(ServiceCall::create_peer_connection, 1, 30s));
  ASSERT_TRUE(service_->wait_for(ServiceCall::commit_migration, 1, 30s));
  // Checked after the wait for the commit, the second step; exactly one means the first step
  // wasn't repeated.
  EXPECT_EQ(service_->count(ServiceCall::prepare_migration), 1u);
  // Same Connection object as before the loss: a new channel on it shows that the transport now
  // runs over the replacement.
  EXPECT_EQ(greet(runtime_, participant_->connection), "");
  EXPECT_EQ(participant_->end_reason.peek(), std::nullopt);
  EXPECT_TRUE(logs_.with_message("the migration step failed").empty());
  leave();
}

TEST_F(ParticipantEndToEnd, AnAgentThatNeverGreetsEndsTheJoinAfterFortySeconds) {
  start(GreetingFault::never_greet);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(join(), "the connection did not come up: no PeerConnection came up in time");
  const auto took = std::chrono::steady_clock::now() - begun;
  // The limit is kConnectionTimeout, 40 s. The clock here also covers the creation before that
  // wait, hence the wider room above.
  EXPECT_GT(took, 39s);
  EXPECT_LT(took, 50s);
  // The test never calls leave(), so this one deletion comes from the failed join itself.
  EXPECT_EQ(service_->count(ServiceCall::delete_participant), 1u);
}

TEST_F(ParticipantEndToEnd, AParticipantTheServiceForgotEndsWithTheErrorText) {
  start();
  // Set before the join, so that the first renewal, about 15 s in, already meets it.
  service_->fail(ServiceCall::renew_participant, norla_testing::ServiceFault::participant_not_found(), 0);
  ASSERT_EQ(join(), "");
  std::optional<EndReason> ended;
  runtime_.block_on([](base::WatchReceiver<EndReason> watch, std::optional<EndReason>& out) -> base::Task<void> {
    // 25 s leaves room for that first renewal. On a timeout `changed` is empty and `ended` stays
    // unset.
    auto changed = co_await base::timeout(25s, watch.changed());
    if (changed) out = watch.get();
  }(participant_->end_reason, ended));
  // Three separate things are required: a change arrived in time, it holds an end, and the end has
  // a text, which an ordinary leave would not give it.
  ASSERT_TRUE(ended && *ended);
  ASSERT_TRUE((*ended)->text);
  EXPECT_NE((*ended)->text->find("PARTICIPANT_NOT_FOUND"), std::string::npos) << *(*ended)->text;
  // No retry of a renewal after that.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(service_->count(ServiceCall::renew_participant), 1u);
  // Given up by its owner without leaving: nothing more reaches the service.
  participant_.reset();
  // Releasing the participant only stops local work; deleting it at the service is the job of
  // leave_participant.
  EXPECT_EQ(service_->count(ServiceCall::delete_participant), 0u);
}

}  // namespace
}  // namespace desktop::session
