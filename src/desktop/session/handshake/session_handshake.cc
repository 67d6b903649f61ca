/*
 * Runs the opening exchange of a session and reads the messages that come after it. The handshake
 * opens the channel, sends the hello and waits for one answer; a step that fails ends it with an
 * error kind for that step. On success the channel moves into the result, since later pings and
 * the close travel on it.
 */
#include "desktop/session/handshake/session_handshake.h"

#include <utility>

#include "base/race.h"
#include "norla/proto/session/session_helpers.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace helpers = norla::proto::session;
namespace transport = virtualdesktop::transport;

std::string HandshakeError::text() const {
  switch (kind) {
    case Kind::channel:
      return "the session channel did not open: " + detail;
    case Kind::exchange:
      return detail;
    case Kind::refused:
      break;
  }
  return "the session refused the handshake: " + detail;
}

base::Task<base::Result<SessionHandshake, HandshakeError>> run_session_handshake(
    std::shared_ptr<transport::Connection> connection, std::vector<std::string> channel_types) {
  using Kind = HandshakeError::Kind;
  auto opened = connection->open_channel(helpers::kSessionChannelType);
  if (!opened) co_return base::make_unexpected(HandshakeError{Kind::channel, opened.error().text()});
  transport::Channel channel = std::move(*opened);

  // The views point into channel_types, which is a by-value parameter and so lives in the
  // coroutine frame across the await below.
  const std::vector<std::string_view> names(channel_types.begin(), channel_types.end());
  auto sent = co_await transport::send_message(channel.sender(), helpers::make_client_hello(names));
  if (!sent) co_return base::make_unexpected(HandshakeError{Kind::exchange, sent.error().text()});

  // Taking the frame gives its credit back at once.
  auto received = co_await channel.receive_message();
  if (!received) co_return base::make_unexpected(HandshakeError{Kind::exchange, received.error().text()});
  auto hello = helpers::check_first_frame(*received);
  if (!hello) {
    // Only the helper's refused kind counts as a refusal; any other failure of the first frame,
    // such as one that does not decode, is an exchange error.
    const auto kind =
        hello.error().kind == helpers::HandshakeFailure::Kind::refused ? Kind::refused : Kind::exchange;
    co_return base::make_unexpected(HandshakeError{kind, std::move(hello.error().text)});
  }

  SessionHandshake out;
  out.channel = std::move(channel);
  out.participant_id = hello->participant_id;
  out.read_only = hello->read_only;
  // The set folds a type that the session lists twice into one entry.
  out.channel_types.insert(hello->channel_types.begin(), hello->channel_types.end());
  co_return out;
}

base::Task<base::Result<SessionHandshake, HandshakeError>> run_session_handshake_within(
    std::shared_ptr<transport::Connection> connection, std::vector<std::string> channel_types,
    base::Clock::duration limit) {
  auto outcome = co_await base::timeout(limit, run_session_handshake(std::move(connection), std::move(channel_types)));
  // Two results are nested here: the outer one fails only when the time runs out, while the
  // handshake's own failure sits in the inner one and is passed on unchanged at the end.
  if (!outcome) {
    co_return base::make_unexpected(
        HandshakeError{HandshakeError::Kind::exchange, "the session did not answer the hello in time"});
  }
  co_return std::move(*outcome);
}

base::Task<SessionMessageOutcome> handle_session_message(const transport::ChannelSender& channel,
                                                         sv1::ServerMessage message) {
  // ping and close point into message, which the task owns by value. channel is only a reference,
  // so the caller's sender must outlive the task.
  if (const auto* ping = message.ping()) {
    (void)co_await transport::send_message(channel, helpers::pong_for(*ping));
    co_return SessionMessageOutcome{};
  }
  if (const auto* close = message.close()) {
    co_return SessionMessageOutcome{true, helpers::close_end_text(*close)};
  }
  co_return SessionMessageOutcome{};
}

// The sender is taken by value, so this task can outlive the caller's copy.
base::Task<void> send_session_close(transport::ChannelSender channel) {
  (void)co_await transport::send_message(channel, helpers::client_exit_close());
}

}  // namespace desktop::session
