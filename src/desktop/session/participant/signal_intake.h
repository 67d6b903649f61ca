#pragma once

// Translations between what the device service says over REST and what the
// peer link takes.

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "google/protobuf/timestamp.pb.h"
#include "norla/v1/peer_connection.h"
#include "virtualdesktop/peer/rtc_configuration.h"

namespace desktop::session {

// The 36-character lower-case hyphenated text of a 16-byte PeerConnection
// id, the form the service's paths take; any other length gives "".
std::string format_peer_connection_id(std::span<const std::uint8_t> id);

// A protobuf time as a system time: nothing when absent, when either part is
// negative, or when it lies beyond what the system clock can hold.
std::optional<std::chrono::system_clock::time_point> timestamp_to_system_time(
    const std::optional<::google::protobuf::norla_pb::Timestamp>& timestamp);

// The service's RTC configuration as the peer link takes it: servers in order
// (absent credentials empty), the expiry, and the ICE transport policy as the
// WebRTC stack numbers it (the service's value plus one).
virtualdesktop::peer::RtcConfiguration rtc_configuration_from_resource(const norla::v1::RtcConfiguration& resource);

}  // namespace desktop::session
