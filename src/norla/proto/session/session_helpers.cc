/*
 * Covers the start and end of a session connection: the hello that announces channel types, the
 * reading of the server's first frame, the reply to a ping, and the text shown when a session
 * closes. The client sends make_client_hello, then passes the first frame received to
 * check_first_frame, which yields the ServerHello or a failure that report_text puts into words.
 * The functions keep no state; the channel lists are constants.
 */
#include "norla/proto/session/session_helpers.h"

#include <array>

#include "base/version.h"

namespace norla::proto::session {

namespace {

// The size must match the number of entries: too small does not compile, while too large would
// leave empty names at the end that are then announced as channel types.
constexpr std::array<std::string_view, 25> kDesktopTypes = {
    "marquen.norla.virtualdesktop.display.v1",
    "marquen.norla.virtualdesktop.window.v1",
    "marquen.norla.virtualdesktop.cursor.v1",
    "marquen.norla.virtualdesktop.draw.v1",
    "marquen.norla.virtualdesktop.draw.v1.frame",
    "marquen.norla.virtualdesktop.input.v1",
    "marquen.norla.virtualdesktop.application.v1",
    "marquen.norla.virtualdesktop.application.v1.ApplicationService",
    "marquen.norla.virtualdesktop.notification.v1",
    "marquen.norla.virtualdesktop.notification.v1.NotificationService",
    "marquen.norla.virtualdesktop.datatransfer.v1.clipboard",
    "marquen.norla.virtualdesktop.datatransfer.v1.data",
    "marquen.norla.virtualdesktop.tray.v1",
    "marquen.norla.virtualdesktop.tray.v1.TrayService",
    "marquen.norla.virtualdesktop.datatransfer.v1.drag",
    "marquen.norla.filetransfer.v1",
    "marquen.norla.filetransfer.v1.content",
    "marquen.norla.privilege.v1",
    "marquen.norla.sshagent.v1",
    "marquen.norla.sshagent.v1.connection",
    "marquen.norla.portforward.v1",
    "marquen.norla.portforward.v1.PortForwardService",
    "marquen.norla.portforward.v1.tcp",
    "marquen.norla.portforward.v1.udp",
    kSessionChannelType,
};

constexpr std::array<std::string_view, 1> kTerminalTypes = {kTerminalChannelType};

constexpr std::string_view kNoServerHello = "no ServerHello";

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> desktop_channel_types() { return kDesktopTypes; }

std::span<const std::string_view> terminal_channel_types() { return kTerminalTypes; }

v1::ClientMessage make_client_hello(std::span<const std::string_view> channel_types) {
  v1::ClientHello hello;
  hello.channel_types.assign(channel_types.begin(), channel_types.end());
  hello.locale = std::string(kClientLocale);
  hello.client_name = std::string(base::kUserAgent);
  v1::ClientMessage msg;
  msg.set_hello(std::move(hello));
  return msg;
}

v1::ClientMessage client_exit_close() {
  v1::ClientMessage msg;
  msg.set_close(v1::Close{.reason = v1::CloseReason::ClientExit, .reason_phrase = {}});
  return msg;
}

v1::ClientMessage pong_for(const v1::Ping& ping) {
  v1::ClientMessage msg;
  // Echoes the ping's own clock value, so the sender can match the reply and measure the round
  // trip against its own clock.
  msg.set_pong(v1::Pong{.monotonic_ms = ping.monotonic_ms});
  return msg;
}

std::optional<std::string> close_end_text(const v1::Close& close) {
  // A quiet close gives no text at all, which callers must tell apart from an empty string.
  if (close.reason == v1::CloseReason::Quiet) return std::nullopt;
  // A reason with no known name falls back to the name of Unspecified. That name is looked up and
  // dereferenced on each call, even when the fallback is not used, so it must exist.
  std::string_view name =
      v1::text_name(close.reason).value_or(*v1::text_name(v1::CloseReason::Unspecified));
  std::string text(name);
  // The separator is added even if the phrase is empty, so the text then ends in ": ".
  text += ": ";
  text += close.reason_phrase;
  return text;
}

std::string HandshakeFailure::report_text() const {
  // A missing first frame, for example, reads "the session refused the handshake: no ServerHello";
  // a decoding error is reported as it stands.
  if (kind == Kind::refused) return "the session refused the handshake: " + text;
  return text;
}

base::Result<v1::ServerHello, HandshakeFailure> check_first_frame(
    const std::optional<base::Bytes>& frame) {
  using Kind = HandshakeFailure::Kind;
  if (!frame) {
    return base::make_unexpected(HandshakeFailure{Kind::refused, std::string(kNoServerHello)});
  }
  auto decoded = v1::ServerMessage::decode(*frame);
  if (!decoded) {
    return base::make_unexpected(HandshakeFailure{Kind::undecodable, decoded.error().text()});
  }
  // Returns a copy, because the pointer refers into `decoded`, which ends with this function.
  if (const auto* hello = decoded->server_hello()) return *hello;
  if (const auto* close = decoded->close()) {
    return base::make_unexpected(HandshakeFailure{Kind::refused, close->reason_phrase});
  }
  // The frame decoded but holds neither a hello nor a close, so it counts as a refusal, just like
  // a missing frame.
  return base::make_unexpected(HandshakeFailure{Kind::refused, std::string(kNoServerHello)});
}

bool is_driver(bool read_only, std::uint64_t own_participant_id, const v1::ParticipantList& list) {
  // A read-only participant is not the driver even when the list names its id.
  return !read_only && list.driver_participant_id == own_participant_id;
}

}  // namespace norla::proto::session
