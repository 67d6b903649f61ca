/*
 * Plays the agent by hand against the real client handshake over an in-memory link. A test calls
 * start, takes the agent's end of the channel with accept_hello, answers or closes it, and
 * collects the result with finish. The runtime is stepped by the test itself, so the order of
 * events is fixed and the time limit can be checked without waiting for it.
 */
#include "desktop/session/handshake/session_handshake.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;

// This client's connection linked in memory to an answering connection whose
// session channel the test plays.
struct HandshakeFixture {
  // Declared first and so destroyed last, after the connections, relays and link that were made on
  // its executor.
  TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents client_relay, agent_relay;
  std::optional<tt::LoopbackLink> link;

  HandshakeFixture() {
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    // Each side's events are relayed with the other side's connection as the peer. Channels opened
    // by the client turn up in agent_relay, where accept_hello looks for them.
    client_relay = tt::relay_events(ex, std::move(ce), agent);
    agent_relay = tt::relay_events(ex, std::move(ae), client);
    link = *tt::LoopbackLink::connect(ex, client, agent, 1);
  }

  using Outcome = base::Result<SessionHandshake, HandshakeError>;
  // The result is move-only, so the task leaves it here instead of in its handle.
  std::shared_ptr<std::optional<Outcome>> outcome = std::make_shared<std::optional<Outcome>>();
  base::JoinHandle<void> handshake;

  void start(std::vector<std::string> types) {
    // The lambda captures nothing and gets all it needs as arguments: arguments are kept in the
    // coroutine frame, while captures would go away with the temporary lambda before the task has
    // finished.
    handshake = rt.spawn([](std::shared_ptr<transport::Connection> c, std::vector<std::string> t,
                            std::shared_ptr<std::optional<Outcome>> out) -> base::Task<void> {
      out->emplace(co_await run_session_handshake(std::move(c), std::move(t)));
    }(client, std::move(types), outcome));
  }

  // The agent's end of the session channel, with the hello it received.
  std::pair<transport::Channel, sv1::ClientHello> accept_hello() {
    // try_recv does not wait, so the client must first run as far as it can: by then it has opened
    // the channel, sent its hello and is waiting for the answer.
    rt.run_until_idle();
    auto incoming = agent_relay.incoming.try_recv();
    EXPECT_TRUE(incoming);
    EXPECT_EQ(incoming->channel_type(), "marquen.norla.session.v1");
    auto channel = std::move(*incoming->accept());
    auto hello = rt.run(transport::receive_decoded<sv1::ClientMessage>(channel.receiver()));
    // The checks go from the outside in: the task ran, the receive succeeded, a message was there
    // rather than the channel's end, and its body is a hello.
    EXPECT_TRUE(hello && *hello && **hello && (**hello)->hello());
    return {std::move(channel), *(**hello)->hello()};
  }

  void send(transport::Channel& channel, const sv1::ServerMessage& m) {
    // ASSERT_TRUE needs a function that returns void, and a failure here leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(*rt.run(transport::send_message(channel.sender(), m)));
  }

  // The outcome is empty until the task has ended, so the join comes first. The result is moved
  // out, so call this once for each start.
  Outcome finish() {
    EXPECT_TRUE(rt.run(handshake.join()));
    return std::move(**outcome);
  }
};

TEST(SessionHandshake, HelloCarriesTheCallersTypesAndTheAnswerIsKept) {
  HandshakeFixture f;
  f.start({"marquen.norla.terminal.v1", "marquen.norla.sshagent.v1"});
  auto [channel, hello] = f.accept_hello();
  // The comparison is between vectors, so the order of the caller's types counts as well.
  EXPECT_EQ(hello.channel_types,
            (std::vector<std::string>{"marquen.norla.terminal.v1", "marquen.norla.sshagent.v1"}));
  EXPECT_EQ(hello.locale, "zh-CN");
  EXPECT_EQ(hello.client_name, "marquen-norla-desktop/0.1.4");

  sv1::ServerMessage answer;
  // The terminal type is listed twice on purpose: the result keeps the types as a set, and two
  // entries are expected below.
  answer.set_server_hello(sv1::ServerHello{
      .channel_types = {"marquen.norla.terminal.v1", "marquen.norla.sshagent.v1", "marquen.norla.terminal.v1"},
      .read_only = true,
      .participant_id = 42});
  f.send(channel, answer);
  auto r = f.finish();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->participant_id, 42u);
  EXPECT_TRUE(r->read_only);
  EXPECT_EQ(r->channel_types,
            (std::unordered_set<std::string>{"marquen.norla.terminal.v1", "marquen.norla.sshagent.v1"}));

  // The same channel carries the session from here on: a ping is answered
  // with the same reading, a close ends the session.
  sv1::ServerMessage ping;
  ping.set_ping(sv1::Ping{.monotonic_ms = 42});
  auto outcome = f.rt.run(handle_session_message(r->channel.sender(), ping));
  // A default outcome means that the session goes on; the ping leaves its trace only in the pong
  // that the agent's end receives next.
  EXPECT_EQ(*outcome, SessionMessageOutcome{});
  auto pong = f.rt.run(transport::receive_decoded<sv1::ClientMessage>(channel.receiver()));
  ASSERT_TRUE(pong && *pong && **pong && (**pong)->pong());
  EXPECT_EQ((**pong)->pong()->monotonic_ms, 42u);

  // The close goes out through the sender of the handshake's own result, which shows that the
  // channel survived the move into it.
  f.rt.run(send_session_close(r->channel.sender()));
  auto bye = f.rt.run(transport::receive_decoded<sv1::ClientMessage>(channel.receiver()));
  ASSERT_TRUE(bye && *bye && **bye && (**bye)->close());
  EXPECT_EQ((**bye)->close()->reason, sv1::CloseReason::ClientExit);
  EXPECT_EQ((**bye)->close()->reason_phrase, "");
}

TEST(SessionHandshake, AnAnswerOtherThanAHelloIsARefusal) {
  struct Case {
    std::string name;
    std::function<void(sv1::ServerMessage&)> answer;  // nothing: the agent closes the channel
    HandshakeError::Kind kind;
    std::string text;
  };
  // Each of these answers decodes, so the kind is refused rather than exchange. A close gives its
  // phrase as the text; a message without a hello or a close gets the fixed text "no ServerHello".
  const Case cases[] = {
      {"close", [](sv1::ServerMessage& m) { m.set_close(sv1::Close{sv1::CloseReason::PermissionDenied, "go away"}); },
       HandshakeError::Kind::refused, "the session refused the handshake: go away"},
      {"ping first", [](sv1::ServerMessage& m) { m.set_ping(sv1::Ping{.monotonic_ms = 1}); },
       HandshakeError::Kind::refused, "the session refused the handshake: no ServerHello"},
      {"no body", [](sv1::ServerMessage&) {}, HandshakeError::Kind::refused,
       "the session refused the handshake: no ServerHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A handshake reads one answer only, so each case needs a new pair of connections.
    HandshakeFixture f;
    f.start({});
    auto [channel, hello] = f.accept_hello();
    sv1::ServerMessage m;
    c.answer(m);
    f.send(channel, m);
    auto r = f.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(SessionHandshake, AFirstFrameThatDoesNotDecodeFailsWithTheDecodeText) {
  HandshakeFixture f;
  f.start({});
  auto [channel, hello] = f.accept_hello();
  // Field 1 (the hello) as a varint instead of a message.
  const std::uint8_t garbage[] = {0x01, 0x08};
  // The bytes go out as a raw frame, because the send helper could only produce a well-formed
  // message.
  ASSERT_TRUE(*f.rt.run(channel.write_frame(base::Bytes::copy_from(garbage))));
  auto r = f.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HandshakeError::Kind::exchange);
  // Only the start of the text is compared; what follows is the decoder's own wording.
  EXPECT_TRUE(r.error().text().starts_with("failed to decode Protobuf message: ")) << r.error().text();
}

TEST(SessionHandshake, TheAgentClosingTheChannelBeforeAnAnswer) {
  struct Case {
    transport::ErrorCode code;
    HandshakeError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      // A clean end of the channel is a session that never said hello ...
      {transport::ErrorCode::NoError, HandshakeError::Kind::refused,
       "the session refused the handshake: no ServerHello"},
      // ... a failed one is a message that was not received.
      {transport::ErrorCode::InternalError, HandshakeError::Kind::exchange,
       "the peer closed the channel with InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HandshakeFixture f;
    f.start({});
    auto [channel, hello] = f.accept_hello();
    // The client is already waiting for its answer here. With NoError its receive succeeds without
    // a message and the check of the first frame refuses that; with InternalError the receive
    // itself fails, and its text is passed on without a prefix.
    channel.close(c.code);
    auto r = f.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(SessionHandshake, AClosedConnectionFailsToOpenTheChannel) {
  HandshakeFixture f;
  // Closed before the start, so opening the channel is the step that fails. No hello reaches the
  // agent, which is why accept_hello is not called.
  f.client->close(transport::TransportError::connection_closed());
  f.start({});
  auto r = f.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HandshakeError::Kind::channel);
  EXPECT_TRUE(r.error().text().starts_with("the session channel did not open: ")) << r.error().text();
}

TEST(SessionHandshake, ASilentAgentFailsTheBoundedHandshake) {
  HandshakeFixture f;
  const auto start = f.rt.clock().now();
  std::optional<std::string> failure;
  f.rt.run([](std::shared_ptr<transport::Connection> c, std::optional<std::string>& out) -> base::Task<void> {
    // No limit is passed, so the default applies. The agent's side never takes the channel, and
    // the hello stays unanswered.
    auto r = co_await run_session_handshake_within(std::move(c), {});
    if (!r) out = r.error().text();
  }(f.client, failure));
  EXPECT_EQ(failure, "the session did not answer the hello in time");
  // Exact equality is possible because the time is read from the test runtime's clock, not from
  // the wall clock.
  EXPECT_EQ(f.rt.clock().now() - start, kHandshakeTimeout);
}

TEST(HandleSessionMessage, ClosesEndTheSessionWithTheirReasonName) {
  struct Case {
    std::int32_t reason;
    std::string phrase;
    std::optional<std::string> text;
  };
  // Reason 12 has no name of its own and reads as unspecified. An empty phrase still leaves the
  // colon and the space, and reason 3 ends the session without a text even though a phrase was
  // sent.
  const Case cases[] = {
      {7, "x", "CLOSE_REASON_PERMISSION_DENIED: x"},
      {12, "later", "CLOSE_REASON_UNSPECIFIED: later"},
      {1, "", "CLOSE_REASON_DONE: "},
      {3, "ignored", std::nullopt},
  };
  // Only the runtime of the fixture is used here; no handshake is started.
  HandshakeFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    sv1::ServerMessage m;
    m.set_close(sv1::Close{static_cast<sv1::CloseReason>(c.reason), c.phrase});
    // A close is never answered, so no channel needs to be open.
    auto outcome = f.rt.run(handle_session_message(transport::ChannelSender{}, m));
    EXPECT_EQ(*outcome, (SessionMessageOutcome{true, c.text}));
  }
  // A message that is neither a ping nor a close gives the default outcome and sends nothing, so
  // an empty sender is enough here too.
  sv1::ServerMessage list;
  list.set_participant_list();
  EXPECT_EQ(*f.rt.run(handle_session_message(transport::ChannelSender{}, list)), SessionMessageOutcome{});
}

}  // namespace
}  // namespace desktop::session
