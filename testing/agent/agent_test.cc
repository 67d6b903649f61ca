// The agent stand-in against a participant made of our own native layer,
// greeting and transport, over loopback in a private network namespace.

#include "testing/agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/race.h"
#include "marquen/norla/virtualdesktop/display/v1/display.pb.h"
#include "base/runtime.h"
#include "norla/proto/session/session_helpers.h"
#include "testing/agent/participant_driver.h"
#include "virtualdesktop/peer/testing/stack_fixture.h"
#include "virtualdesktop/transport/framing.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {
namespace {

using namespace std::chrono_literals;
namespace session = norla::proto::session;
namespace transport = virtualdesktop::transport;

// Bounds one wait, not a whole test. In next_report the 20 seconds start afresh with each report
// received, so a run of reports of other types can take longer in total.
constexpr auto kLimit = 20s;
// start_agent writes this seed into every agent's options, so agents started one after another in
// a loop share one machine key.
constexpr std::array<std::uint8_t, 32> kMachineSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// What a participant without a desktop asks for. The views cover whole string literals, so data()
// is null-terminated, which the comparison with std::string values below relies on.
constexpr std::string_view kTypes[] = {"marquen.norla.terminal.v1", "marquen.norla.privilege.v1"};

// Runs an agent and its participants in one process, on the runtime and native stack of the base
// fixture. A test calls start_agent, then start_driver, which reads the agent's machine key and so
// needs an agent; greet waits for the greeting, and start_session on the driver then opens the
// session channel. The participant's view comes back through the driver's outcome and channels,
// the agent's view through its report queue, which next_report drains.
class AgentTest : public virtualdesktop::peer::testing::NativeStackTest {
 protected:
  AgentTest() : NativeStackTest(3) {}

  void TearDown() override {
    // The order matters: the drivers were given the agent and the stack, so they go first. The
    // agent is stopped while the runtime can still run its tasks, and is released only after the
    // shutdown, which gets 2 seconds. The base fixture comes last because runtime_ and stack_
    // belong to it.
    drivers_.clear();
    if (agent_) agent_->stop();
    runtime_.shutdown(2s);
    agent_.reset();
    NativeStackTest::TearDown();
  }

  // A fresh agent; the previous one and its participants are ended first.
  Agent& start_agent(AgentOptions options = {}) {
    // This ends the lifetime of every ParticipantDriver handed out so far, so a reference from an
    // earlier start_driver must not be used after this call. Reports left unread in the previous
    // agent are lost with it.
    drivers_.clear();
    if (agent_) agent_->stop();
    // Overwrites whatever seed the caller set; all other options pass through unchanged.
    options.machine_key_seed = kMachineSeed;
    agent_ = Agent::create(runtime_.executor(), stack_, std::move(options));
    return *agent_;
  }

  // Starts a participant that expects the current agent's key, replacing any machine_key in the
  // options. The driver sits behind a unique_ptr, so the returned reference survives later growth
  // of the vector.
  ParticipantDriver& start_driver(DriverOptions options = {}) {
    options.machine_key = agent_->machine_key();
    drivers_.push_back(std::make_unique<ParticipantDriver>(runtime_.executor(), stack_, agent_, options));
    auto started = drivers_.back()->start();
    // An ASSERT macro needs a function returning void, and this one returns a reference, so a
    // failed start is thrown for gtest to report.
    if (!started) throw std::runtime_error(started.error());
    return *drivers_.back();
  }

  // When the limit passes first, the outcome has neither greeted nor end set; tests of a silent
  // agent depend on telling that apart from a failure.
  DriverOutcome greet(ParticipantDriver& d, std::chrono::milliseconds limit = kLimit) {
    return run(d.wait_greeted(limit));
  }

  // The next report of the agent that holds a T.
  template <typename T>
  std::optional<T> next_report() {
    // The agent is a parameter, not a capture: parameters live in the coroutine frame, captures
    // only in the lambda object.
    return run([](Agent& a) -> base::Task<std::optional<T>> {
      // Reports of other types are taken off the queue and dropped, so tests must ask in the order
      // things happen. Asking for a SessionReport first would swallow a GreetedReport queued
      // before it.
      for (;;) {
        auto r = co_await base::timeout(kLimit, a.reports().recv());
        // The outer check is for the time limit, the inner one for a receive that yielded nothing;
        // the caller gets nullopt for both.
        if (!r || !*r) co_return std::nullopt;
        if (auto* t = std::get_if<T>(&**r)) co_return std::move(*t);
      }
    }(*agent_));
  }
  std::optional<SessionReport> next_session_report() { return next_report<SessionReport>(); }

  std::shared_ptr<Agent> agent_;
  std::vector<std::unique_ptr<ParticipantDriver>> drivers_;
};

// Both arguments are references held across suspension, so they must outlive the task. A temporary
// message is fine inside run(...), which finishes the task before the full expression ends. A
// frame may be at most 1 << 20 = 1048576 in size.
base::Task<base::Result<void, std::string>> send_client(transport::Channel& ch, const session::v1::ClientMessage& m) {
  auto frame = transport::encode_frame(m, 1 << 20);
  if (!frame) co_return base::make_unexpected(std::string("too big"));
  auto w = co_await ch.write_frame(std::move(*frame));
  if (!w) co_return base::make_unexpected(w.error().text());
  co_return base::Result<void, std::string>{};
}

// A channel error, an end without a message and bytes that don't decode all give nullopt. It sets
// no time limit of its own.
base::Task<std::optional<session::v1::ServerMessage>> receive_server(transport::Channel& ch) {
  auto got = co_await ch.receive_message();
  if (!got || !*got) co_return std::nullopt;
  auto m = session::v1::ServerMessage::decode(**got);
  if (!m) co_return std::nullopt;
  co_return std::move(*m);
}

TEST_F(AgentTest, GreetsAndServesTheSessionChannel) {
  AgentOptions options;
  // Makes the agent send a ping carrying 42 once the hello is done; the same 42 must come back in
  // the Pong report below.
  options.session.ping_after_hello = 42;
  start_agent(std::move(options));
  auto& driver = start_driver();

  auto outcome = greet(driver);
  ASSERT_TRUE(outcome.greeted) << (outcome.end && outcome.end->error ? outcome.end->error->text : "")
                               << outcome.agent_error.value_or("");
  // Taken before any session report, since next_session_report would discard it.
  auto greeted = next_report<GreetedReport>();
  ASSERT_TRUE(greeted);
  EXPECT_EQ(greeted->peer_connection_id, driver.peer_connection_id());

  auto started = run(driver.start_session(kTypes));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)->hello.participant_id, 7u);
  EXPECT_FALSE((*started)->hello.read_only);
  EXPECT_EQ((*started)->hello.channel_types, (std::vector<std::string>{kTypes[0].data(), kTypes[1].data()}));

  // The agent saw the client's hello as sent.
  auto hello = next_session_report();
  ASSERT_TRUE(hello && std::holds_alternative<SessionReport::Hello>(hello->event));
  const auto& client_hello = std::get<SessionReport::Hello>(hello->event).hello;
  EXPECT_EQ(client_hello.locale, "zh-CN");
  EXPECT_EQ(client_hello.client_name, "marquen-norla-desktop/0.1.4");

  // The ping after the hello, answered; then the client's own ping is
  // answered by the agent; then the client leaves.
  auto ping = run(receive_server((*started)->channel));
  ASSERT_TRUE(ping && ping->has_ping());
  EXPECT_EQ(ping->ping()->monotonic_ms, 42u);
  ASSERT_TRUE(run(send_client((*started)->channel, session::pong_for(*ping->ping()))));
  auto pong = next_session_report();
  ASSERT_TRUE(pong && std::holds_alternative<SessionReport::Pong>(pong->event));
  EXPECT_EQ(std::get<SessionReport::Pong>(pong->event).monotonic_ms, 42u);

  session::v1::ClientMessage own_ping;
  own_ping.set_ping().monotonic_ms = 9;
  ASSERT_TRUE(run(send_client((*started)->channel, own_ping)));
  // Expects the very next server message to be the pong. That holds because the ping with 42 has
  // already been read off the channel.
  auto answer = run(receive_server((*started)->channel));
  ASSERT_TRUE(answer && answer->has_pong());
  EXPECT_EQ(answer->pong()->monotonic_ms, 9u);

  ASSERT_TRUE(run(send_client((*started)->channel, session::client_exit_close())));
  auto close = next_session_report();
  ASSERT_TRUE(close && std::holds_alternative<SessionReport::ClientClose>(close->event));
  EXPECT_EQ(std::get<SessionReport::ClientClose>(close->event).close.reason, session::v1::CloseReason::ClientExit);
}

TEST_F(AgentTest, WithADesktopTheSessionGrantsWhatTheDesktopServes) {
  start_agent(AgentOptions{.desktop = DesktopOptions{}});
  ASSERT_TRUE(agent_->desktop());
  auto& driver = start_driver();
  ASSERT_TRUE(greet(driver).greeted);
  // A seamless participant asks for every desktop type; the terminal type
  // is outside the desktop and stays granted as before.
  std::vector<std::string_view> asked(session::desktop_channel_types().begin(),
                                      session::desktop_channel_types().end());
  asked.push_back(session::kTerminalChannelType);
  auto started = run(driver.start_session(asked));
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> expected;
  for (auto type : asked) {
    const auto offered = Desktop::channel_types();
    // Built by filtering what was asked, so the comparison below also checks that the agent grants
    // types in the order of the request.
    if (type == session::kSessionChannelType || type == session::kTerminalChannelType ||
        FileTransferAgent::serves(type) || std::find(offered.begin(), offered.end(), type) != offered.end()) {
      expected.emplace_back(type);
    }
  }
  EXPECT_EQ((*started)->hello.channel_types, expected);
  // Guards the filter above: a desktop type missing from the request would vanish from both sides
  // of the comparison unnoticed. The 4 covers the session type, the terminal type and the types
  // FileTransferAgent serves.
  EXPECT_EQ(expected.size(), Desktop::channel_types().size() + 4);

  // A desktop channel over the peer connection: the display is described.
  auto display = driver.connection()->open_channel("marquen.norla.virtualdesktop.display.v1");
  ASSERT_TRUE(display);
  namespace disv1 = ::marquen::norla::virtualdesktop::display::v1;
  auto described = run(base::timeout(kLimit, transport::receive_decoded<disv1::ServerMessage>(display->receiver())));
  // Three layers to unwrap: the time limit, the channel's result, and a message that may be
  // absent.
  ASSERT_TRUE(described && *described && **described);
  EXPECT_TRUE((***described).display());
  // A withheld type is refused.
  auto privilege = driver.connection()->open_channel("marquen.norla.privilege.v1");
  // Opening succeeds locally even for a withheld type; the refusal only surfaces as the error of
  // the first receive.
  ASSERT_TRUE(privilege);
  auto refused = run(base::timeout(kLimit, privilege->receive_message()));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "the peer refused the channel: AdministrativelyProhibited");
}

TEST_F(AgentTest, AnotherPeerConnectionTakesTheSessionOverThroughTheService) {
  start_agent();
  auto& driver = start_driver();
  ASSERT_TRUE(greet(driver).greeted);
  auto started = run(driver.start_session(kTypes));
  ASSERT_TRUE(started) << started.error();

  // The second peer connection greets at epoch 2; the connections then move
  // over to it with the two steps the service carries.
  ASSERT_TRUE(driver.add_peer_connection());
  auto outcome = greet(driver);
  ASSERT_TRUE(outcome.greeted) << (outcome.end && outcome.end->error ? outcome.end->error->text : "")
                               << outcome.agent_error.value_or("");
  // The second greeting alone doesn't prove the move. The step count and the epoch are read only
  // once the connection reports itself established again.
  auto established = run(base::timeout(kLimit, driver.connection()->wait_established()));
  ASSERT_TRUE(established && *established);
  EXPECT_EQ(driver.migration_steps(), 2u);
  EXPECT_EQ(driver.connection()->epoch(), 2u);

  // The session channel carries on over the new path.
  session::v1::ClientMessage ping;
  ping.set_ping().monotonic_ms = 77;
  // The channel was opened before the move and is not reopened, so an answer here shows that it
  // survived the change of path.
  ASSERT_TRUE(run(send_client((*started)->channel, ping)));
  auto pong = run(receive_server((*started)->channel));
  ASSERT_TRUE(pong && pong->has_pong());
  EXPECT_EQ(pong->pong()->monotonic_ms, 77u);
}

TEST_F(AgentTest, SessionKnobsShapeTheHandshake) {
  struct Case {
    const char* name;
    SessionBehaviour behaviour;
    std::optional<std::string> refused;      // the handshake's failure text
    std::optional<std::string> closed_with;  // the end text of the close after the hello
  };
  session::v1::Close permission{session::v1::CloseReason::PermissionDenied, "x"};
  session::v1::Close busy{session::v1::CloseReason::SessionRestarting, "busy"};
  // A close in place of the hello yields only its message, "busy", in the handshake error, while a
  // close after the hello is rendered with its reason name, as in "CLOSE_REASON_PERMISSION_DENIED:
  // x". A ping sent first fails the handshake because a ServerHello must be the first message.
  const Case cases[] = {
      {"close after hello", {.close_after_hello = permission}, std::nullopt, "CLOSE_REASON_PERMISSION_DENIED: x"},
      {"close instead of hello", {.close_instead_of_hello = busy}, "the session refused the handshake: busy", {}},
      {"ping before hello", {.ping_before_hello = true}, "the session refused the handshake: no ServerHello", {}},
      {"granted types",
       {.granted_types = std::vector<std::string>{"marquen.norla.terminal.v1"}, .read_only = true},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_agent(AgentOptions{.session = c.behaviour});
    auto& driver = start_driver();
    ASSERT_TRUE(greet(driver).greeted);
    auto started = run(driver.start_session(kTypes));
    // A refused handshake leaves no channel, so the remaining checks are skipped; closed_with has
    // no effect in a case that sets refused.
    if (c.refused) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    // Also expects read_only, so a new case that sets granted_types must set read_only too.
    if (c.behaviour.granted_types) {
      EXPECT_EQ((*started)->hello.channel_types, *c.behaviour.granted_types);
      EXPECT_TRUE((*started)->hello.read_only);
    }
    if (c.closed_with) {
      auto close = run(receive_server((*started)->channel));
      ASSERT_TRUE(close && close->has_close());
      EXPECT_EQ(session::close_end_text(*close->close()), *c.closed_with);
    }
  }
}

// The expected kind separates a Hello that is well formed but fails verification (refused) from
// one that breaks the protocol's shape or sequence (malformed).
TEST_F(AgentTest, EachGreetingFaultFailsTheParticipantsCheck) {
  struct Case {
    GreetingFault fault;
    GreetingError::Kind kind;
    std::string_view text;
  };
  using K = GreetingError::Kind;
  const Case cases[] = {
      {GreetingFault::wrong_key, K::refused, "peer key"},
      {GreetingFault::wrong_attestation, K::refused, "attestation signature"},
      {GreetingFault::wrong_fingerprint, K::refused, "attestation signature"},
      {GreetingFault::wrong_participant, K::refused, "hello scope: participant_id"},
      {GreetingFault::wrong_epoch, K::refused, "hello scope: epoch"},
      {GreetingFault::wrong_authorization, K::refused,
       "hello scope: authorization_sha256 is not the SHA-256 of the PeerConnection's first PeerAuthorization bytes"},
      {GreetingFault::short_challenge, K::malformed, "challenge"},
      {GreetingFault::zero_limits, K::malformed, "hello limits"},
      {GreetingFault::second_greeting, K::malformed, "second greeting"},
      {GreetingFault::bad_answer, K::refused, "challenge answer"},
  };
  for (const auto& c : cases) {
    // Two cases share the text "attestation signature", so the fault's number tells them apart: 4
    // for wrong_attestation, 5 for wrong_fingerprint.
    SCOPED_TRACE(std::string(c.text) + " / fault " + std::to_string(static_cast<int>(c.fault)));
    start_agent(AgentOptions{.greeting_fault = c.fault});
    auto& driver = start_driver();
    auto outcome = greet(driver);
    EXPECT_FALSE(outcome.greeted);
    ASSERT_TRUE(outcome.end);
    // greeting_failed means the participant itself rejected the agent, in contrast to peer_closed,
    // where the agent hung up.
    EXPECT_EQ(outcome.end->kind, PeerEnd::Kind::greeting_failed);
    ASSERT_TRUE(outcome.end->error);
    EXPECT_EQ(*outcome.end->error, (GreetingError{c.kind, c.text}));
  }
}

TEST_F(AgentTest, AnAgentThatNeverGreetsOrAnswersLeavesTheGreetingUnfinished) {
  for (auto fault : {GreetingFault::never_greet, GreetingFault::never_answer}) {
    SCOPED_TRACE(static_cast<int>(fault));
    start_agent(AgentOptions{.greeting_fault = fault});
    auto& driver = start_driver();
    // This wait is expected to run out, so it is kept short: about 8 seconds for the two faults
    // instead of 40 with kLimit.
    auto outcome = greet(driver, 4s);
    EXPECT_FALSE(outcome.greeted);
    EXPECT_FALSE(outcome.end);
  }
}

// Each case fills exactly one of the two texts. A wrong participant key shows only during the
// greeting, so the agent closes the peer connection; the other faults are rejected in a call from
// the service, before any greeting can succeed.
TEST_F(AgentTest, TheAgentRefusesAParticipantItCannotVerify) {
  struct Case {
    DriverFault fault;
    std::string_view agent_text;  // why the agent closed the peer connection
    std::string_view call_error;  // what the service heard instead
  };
  const Case cases[] = {
      {DriverFault::wrong_participant_key, "peer key", ""},
      {DriverFault::wrong_participant_fingerprint, "", "fingerprint"},
      {DriverFault::bad_service_signature, "", "not authorized: authorization signature"},
      {DriverFault::bad_participant_authorization, "", "participant authorization: the signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    start_agent();
    auto& driver = start_driver(DriverOptions{.fault = c.fault});
    // With no close to wait for, 4 seconds is enough; a case that expects the agent's close gets
    // the full limit.
    auto outcome = greet(driver, c.agent_text.empty() ? 4s : kLimit);
    EXPECT_FALSE(outcome.greeted);
    if (!c.call_error.empty()) {
      EXPECT_EQ(outcome.agent_error, std::string(c.call_error));
      continue;
    }
    ASSERT_TRUE(outcome.end);
    // The reason is checked at both ends: as the participant received it with the close, and below
    // as the agent reported it.
    EXPECT_EQ(outcome.end->kind, PeerEnd::Kind::peer_closed);
    EXPECT_EQ(outcome.end->reason, c.agent_text);
    auto report = next_report<PeerReport>();
    ASSERT_TRUE(report && report->end.error);
    EXPECT_EQ(report->end.error->text, c.agent_text);
  }
}

}  // namespace
}  // namespace norla::testing::agent
