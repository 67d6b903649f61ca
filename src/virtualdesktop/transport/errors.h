#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "marquen/norla/transport/v1/transport.pb.h"

namespace virtualdesktop::transport {

namespace tv1 = ::marquen::norla::transport::v1;

// The close code of a ChannelClose and the reason of a ChannelOpenFailure, as
// the wire carries them.
using ErrorCode = tv1::ErrorCode;
using OpenFailureReason = tv1::OpenFailureReason;

// "NoError", "Cancelled", ...; a value outside the table prints as its number.
std::string error_code_name(ErrorCode code);
// "AdministrativelyProhibited", ...; a value outside the table prints as its number.
std::string open_failure_reason_name(OpenFailureReason reason);

// What an operation on one channel reports. A channel keeps the first error
// it records and reports it for every later operation.
struct ChannelError {
  enum class Kind : std::uint8_t {
    closed,           // "channel closed"
    peer_closed,      // "the peer closed the channel with <code>"
    refused,          // "the peer refused the channel: <reason>"
    connection_lost,  // "connection lost"
    message_too_big,  // "message too big"
    malformed,        // "malformed message: <text>"
  };

  Kind kind = Kind::closed;
  ErrorCode code{};            // peer_closed
  OpenFailureReason reason{};  // refused
  std::string detail;          // malformed

  static ChannelError closed() { return {Kind::closed, {}, {}, {}}; }
  static ChannelError peer_closed(ErrorCode c) { return {Kind::peer_closed, c, {}, {}}; }
  static ChannelError refused(OpenFailureReason r) { return {Kind::refused, {}, r, {}}; }
  static ChannelError connection_lost() { return {Kind::connection_lost, {}, {}, {}}; }
  static ChannelError message_too_big() { return {Kind::message_too_big, {}, {}, {}}; }
  static ChannelError malformed(std::string text) { return {Kind::malformed, {}, {}, std::move(text)}; }

  std::string text() const;
  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

// What connection-level operations report, and why a connection closed.
struct TransportError {
  enum class Kind : std::uint8_t {
    protocol_violation = 0,  // "protocol violation: <detail>"
    not_authorized = 1,      // "not authorized: <detail>"
    webrtc = 2,              // "WebRTC: <detail>"
    connection_closed = 3,   // "connection closed"
  };

  Kind kind = Kind::connection_closed;
  std::string detail;

  static TransportError protocol_violation(std::string_view d) {
    return {Kind::protocol_violation, std::string(d)};
  }
  static TransportError not_authorized(std::string_view d) { return {Kind::not_authorized, std::string(d)}; }
  static TransportError webrtc(std::string_view d) { return {Kind::webrtc, std::string(d)}; }
  static TransportError connection_closed() { return {Kind::connection_closed, {}}; }

  std::string text() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Stops the program on a broken internal invariant or a misuse that no input
// can cause.
[[noreturn]] void fatal(std::string_view message);

}  // namespace virtualdesktop::transport
