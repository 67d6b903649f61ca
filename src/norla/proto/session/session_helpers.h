#pragma once

// Hand-written rules of the session channel that the generated records do
// not carry: what the client asks for, how it answers, how a close reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/session/v1/session.pb.h"

namespace norla::proto::session {

namespace v1 = ::marquen::norla::session::v1;

// The channel type of the session channel itself.
inline constexpr std::string_view kSessionChannelType = "marquen.norla.session.v1";
inline constexpr std::string_view kTerminalChannelType = "marquen.norla.terminal.v1";
inline constexpr std::string_view kClientLocale = "zh-CN";

// The channel types a desktop connection asks for, in the order sent.
std::span<const std::string_view> desktop_channel_types();
// The channel types a terminal connection asks for.
std::span<const std::string_view> terminal_channel_types();

// The first message of the channel: every requested type is written, even an
// empty one, in the given order.
v1::ClientMessage make_client_hello(std::span<const std::string_view> channel_types);

// The close this client sends when it leaves (reason CLIENT_EXIT, no phrase).
v1::ClientMessage client_exit_close();

// The answer to an agent's ping: a pong carrying the same reading.
v1::ClientMessage pong_for(const v1::Ping& ping);

// The end text a close records: "<reason name>: <phrase>". A reason without a
// name (unknown number) reads as value 0's name; QUIET records no text.
std::optional<std::string> close_end_text(const v1::Close& close);

// Why the handshake failed. `refused` covers an answer that was not a
// ServerHello (including a Close); `undecodable` a first frame that did not
// decode, whose text is the decode error's.
struct HandshakeFailure {
  enum class Kind { refused, undecodable };
  Kind kind;
  std::string text;

  // The text the session participant reports.
  std::string report_text() const;
};

// Checks the channel's first frame (nullopt when the channel ended before a
// frame arrived) and yields the ServerHello that completes the handshake.
base::Result<v1::ServerHello, HandshakeFailure> check_first_frame(
    const std::optional<base::Bytes>& frame);

// Whether this client drives the session after a participant list.
bool is_driver(bool read_only, std::uint64_t own_participant_id, const v1::ParticipantList& list);

}  // namespace norla::proto::session
