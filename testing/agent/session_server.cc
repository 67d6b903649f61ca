/*
 * Plays the server's half of a session over one channel, with deviations chosen by
 * SessionBehaviour. serve_session runs converse, which waits for the client's hello, sends the
 * configured opening messages and then loops over client messages until the session ends. send and
 * receive turn transport and decoding failures into text, which converse returns and serve_session
 * passes on in the Ended report. Reports go out through the callback as things happen, with Ended
 * last.
 */
#include "testing/agent/session_server.h"

#include <algorithm>

#include "virtualdesktop/transport/framing.h"

namespace norla::testing::agent {

namespace {

namespace transport = virtualdesktop::transport;

// The frame is encoded against the channel's current message limit, so an oversized message fails
// here before anything is written.
base::Task<base::Result<void, std::string>> send(transport::Channel& channel, const sv1::ServerMessage& message) {
  auto max = channel.sender().max_message_size();
  if (!max) co_return base::make_unexpected(max.error().text());
  auto frame = transport::encode_frame(message, *max);
  if (!frame) co_return base::make_unexpected(std::string("message too big"));
  auto written = co_await channel.write_frame(std::move(*frame));
  if (!written) co_return base::make_unexpected(written.error().text());
  co_return base::Result<void, std::string>{};
}

// The next client message; nothing at the end of the channel.
base::Task<base::Result<std::optional<sv1::ClientMessage>, std::string>> receive(transport::Channel& channel) {
  auto got = co_await channel.receive_message();
  if (!got) co_return base::make_unexpected(got.error().text());
  // An empty optional inside a successful result marks the channel's end, which keeps it apart
  // from a read or decode failure.
  if (!*got) co_return std::optional<sv1::ClientMessage>();
  auto decoded = sv1::ClientMessage::decode(**got);
  if (!decoded) co_return base::make_unexpected(std::string("undecodable client message"));
  co_return std::optional<sv1::ClientMessage>(std::move(*decoded));
}

sv1::ServerMessage ping(std::uint64_t ms) {
  sv1::ServerMessage m;
  m.set_ping().monotonic_ms = ms;
  return m;
}

sv1::ServerMessage close(const sv1::Close& c) {
  sv1::ServerMessage m;
  m.set_close(c);
  return m;
}

// Yields nothing when the session ended in an orderly way, otherwise the reason as text. The
// references must outlive the coroutine, which holds because serve_session awaits it while keeping
// the objects in its own frame.
base::Task<std::optional<std::string>> converse(transport::Channel& channel, std::uint64_t participant_id,
                                                const SessionBehaviour& b,
                                                const std::function<void(SessionReport)>& report) {
  auto first = co_await receive(channel);
  if (!first) co_return first.error();
  if (!*first) co_return std::string("the channel ended before the hello");
  if (!(*first)->has_hello()) {
    sv1::Close c;
    c.reason = sv1::CloseReason::ProtocolError;
    c.reason_phrase = "no ClientHello";
    (void)co_await send(channel, close(c));
    co_return std::string("no ClientHello");
  }
  const auto& hello = *(*first)->hello();
  // The hello is reported before any answer is sent, so the report is made even if the sends that
  // follow fail.
  report(SessionReport{SessionReport::Hello{hello}});

  if (b.ping_before_hello) {
    if (auto r = co_await send(channel, ping(1)); !r) co_return r.error();
  }
  if (b.close_instead_of_hello) {
    if (auto r = co_await send(channel, close(*b.close_instead_of_hello)); !r) co_return r.error();
    co_return std::nullopt;
  }
  sv1::ServerMessage answer;
  auto& server_hello = answer.set_server_hello();
  // An explicit grant list is used as it stands, even for types the client did not ask for, and
  // withheld_types then has no effect. Otherwise the client's order is kept: asked a, b, c with b
  // withheld grants a, c.
  if (b.granted_types) {
    server_hello.channel_types = *b.granted_types;
  } else {
    for (const auto& type : hello.channel_types) {
      if (std::find(b.withheld_types.begin(), b.withheld_types.end(), type) == b.withheld_types.end()) {
        server_hello.channel_types.push_back(type);
      }
    }
  }
  server_hello.read_only = b.read_only;
  server_hello.participant_id = participant_id;
  if (auto r = co_await send(channel, answer); !r) co_return r.error();
  if (b.ping_after_hello) {
    if (auto r = co_await send(channel, ping(*b.ping_after_hello)); !r) co_return r.error();
  }
  if (b.close_after_hello) {
    if (auto r = co_await send(channel, close(*b.close_after_hello)); !r) co_return r.error();
    co_return std::nullopt;
  }

  for (;;) {
    auto next = co_await receive(channel);
    if (!next) co_return next.error();
    // After the hello exchange a plain end of the channel is an orderly finish, unlike an end
    // before the hello.
    if (!*next) co_return std::nullopt;
    const auto& m = **next;
    // Pings are answered with their own reading, so the client can match a pong to its ping.
    // Messages of other kinds, such as a second hello, are skipped.
    if (m.has_ping()) {
      sv1::ServerMessage pong;
      pong.set_pong().monotonic_ms = m.ping()->monotonic_ms;
      if (auto r = co_await send(channel, pong); !r) co_return r.error();
    } else if (m.has_pong()) {
      report(SessionReport{SessionReport::Pong{m.pong()->monotonic_ms}});
    } else if (m.has_close()) {
      report(SessionReport{SessionReport::ClientClose{*m.close()}});
      co_return std::nullopt;
    }
  }
}

}  // namespace

base::Task<void> serve_session(transport::Channel channel, std::uint64_t participant_id, SessionBehaviour behaviour,
                               std::function<void(SessionReport)> report) {
  auto error = co_await converse(channel, participant_id, behaviour, report);
  report(SessionReport{SessionReport::Ended{std::move(error)}});
  // Whatever was written goes out before the channel's close.
  channel.close(transport::ErrorCode::NoError);
}

}  // namespace norla::testing::agent
