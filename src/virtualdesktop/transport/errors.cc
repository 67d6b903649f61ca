/*
 * Turns the transport's error values into readable text and ends the program on a broken
 * invariant. The two name functions look a wire value up in a table, and ChannelError::text()
 * builds on them for a close code or a refusal reason. TransportError::text() needs no table, just
 * its kind and detail.
 */
#include "virtualdesktop/transport/errors.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace virtualdesktop::transport {

std::string error_code_name(ErrorCode code) {
  // The position in the table is the numeric value, so the order must follow the enum: 1 gives
  // "NoError", while 6 or -1 prints as the number.
  static constexpr std::array<std::string_view, 6> kNames{
      "Unspecified", "NoError", "Cancelled", "FlowControlError", "ProtocolViolation", "InternalError"};
  auto v = static_cast<std::int32_t>(code);
  if (v >= 0 && static_cast<std::size_t>(v) < kNames.size()) return std::string(kNames[v]);
  return std::to_string(v);
}

std::string open_failure_reason_name(OpenFailureReason reason) {
  static constexpr std::array<std::string_view, 5> kNames{
      "Unspecified", "AdministrativelyProhibited", "ConnectFailed", "UnknownChannelType",
      "ResourceShortage"};
  auto v = static_cast<std::int32_t>(reason);
  if (v >= 0 && static_cast<std::size_t>(v) < kNames.size()) return std::string(kNames[v]);
  return std::to_string(v);
}

std::string ChannelError::text() const {
  switch (kind) {
    case Kind::closed:
      return "channel closed";
    case Kind::peer_closed:
      return "the peer closed the channel with " + error_code_name(code);
    case Kind::refused:
      return "the peer refused the channel: " + open_failure_reason_name(reason);
    case Kind::connection_lost:
      return "connection lost";
    case Kind::message_too_big:
      return "message too big";
    case Kind::malformed:
      return "malformed message: " + detail;
  }
  // Reached when kind holds a value outside the enumerators. With no default label above,
  // compilers can warn about an enumerator that lacks a case.
  return "channel closed";
}

std::string TransportError::text() const {
  switch (kind) {
    case Kind::protocol_violation:
      return "protocol violation: " + detail;
    case Kind::not_authorized:
      return "not authorized: " + detail;
    case Kind::webrtc:
      return "WebRTC: " + detail;
    case Kind::connection_closed:
      return "connection closed";
  }
  return "connection closed";
}

void fatal(std::string_view message) {
  // A string_view need not end in a zero byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace virtualdesktop::transport
