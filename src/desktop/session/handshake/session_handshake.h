#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

namespace sv1 = ::marquen::norla::session::v1;

// What the session told this client in its hello, with the open session
// channel, which from here on carries pings and the close.
struct SessionHandshake {
  virtualdesktop::transport::Channel channel;
  std::uint64_t participant_id = 0;
  bool read_only = false;
  std::unordered_set<std::string> channel_types;  // offered by the session
};

struct HandshakeError {
  enum class Kind : std::uint8_t {
    channel,   // the session channel did not open
    exchange,  // the hello was not sent, or the answer not received or not decoded
    refused,   // the first answer was no ServerHello
  };
  Kind kind;
  std::string detail;  // the channel error's text, the failure's, or the refusal's

  // "the session channel did not open: <error>", the failure itself, or
  // "the session refused the handshake: <text>".
  std::string text() const;
};

// Opens the session channel, introduces this client with the channel types
// it will use (in the given order), its locale and its name, and reads the
// first answer. There is no time limit here: callers bound the whole
// operation, since only they know how long a session may take to answer.
base::Task<base::Result<SessionHandshake, HandshakeError>> run_session_handshake(
    std::shared_ptr<virtualdesktop::transport::Connection> connection, std::vector<std::string> channel_types);

// How long a session loop gives the agent to answer its hello.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(40);

// The handshake bounded by `limit`: an agent that never answers fails it as
// "the session did not answer the hello in time" rather than holding the
// session loop, and with it the participant, forever.
base::Task<base::Result<SessionHandshake, HandshakeError>> run_session_handshake_within(
    std::shared_ptr<virtualdesktop::transport::Connection> connection, std::vector<std::string> channel_types,
    base::Clock::duration limit = kHandshakeTimeout);

// What one later message of the session channel means for the session loop.
struct SessionMessageOutcome {
  bool ended = false;
  std::optional<std::string> end_text;  // only when ended; none for a quiet end
  friend bool operator==(const SessionMessageOutcome&, const SessionMessageOutcome&) = default;
};

// Answers a ping on `channel` (a failed answer is ignored) and reads a close
// as the session's end: reason 3 without a text, any other reason as
// "<reason name>: <phrase>". Everything else lets the session go on.
base::Task<SessionMessageOutcome> handle_session_message(const virtualdesktop::transport::ChannelSender& channel,
                                                         sv1::ServerMessage message);

// Says goodbye (reason "client exit", no phrase); a failure is ignored since
// the session is ending either way.
base::Task<void> send_session_close(virtualdesktop::transport::ChannelSender channel);

}  // namespace desktop::session
