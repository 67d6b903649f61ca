#pragma once

// Translations between what the device service says over REST and what the
// peer link takes.

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "desktop/session/participant/offers.h"
#include "google/protobuf/timestamp.pb.h"
#include "norla/v1/peer_connection.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/rtc_configuration.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// Hands the agent's candidates of one PeerConnection to the signaling, one
// signal each, in list order; the signaling reports its own refusals.
void send_remote_candidates(virtualdesktop::peer::Signaling& signaling, std::int64_t participant_id,
                            const virtualdesktop::peer::PeerConnectionId& peer_connection_id,
                            const std::vector<norla::v1::IceCandidate>& candidates);

// Starts the PeerConnection of `offer` under the id the service gave it and
// feeds it the service's registration: the agent's answer, its candidates so
// far, then the peer authorization. Nothing is signalled when it does not
// start (the offer's PeerConnection is closed then).
base::Result<void, virtualdesktop::peer::SignalingError> apply_peer_connection_resource(
    virtualdesktop::peer::Signaling& signaling, std::int64_t participant_id, LocalOffer offer,
    const norla::v1::PeerConnection& resource);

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
