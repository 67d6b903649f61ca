/*
 * Turns the service's REST answers about a PeerConnection into signals for the peer link, and
 * converts ids, timestamps and RTC configuration between the two sides' types. A registration
 * takes one path: the offer's link is inserted under the service's id, then the answer, the
 * candidates and the authorization follow as separate signals that name the link by that id.
 * Candidates fetched later use the same id through send_remote_candidates. The functions keep no
 * state; what must persist lives in the signaling.
 */
#include "desktop/session/participant/signal_intake.h"

#include <array>
#include <limits>

namespace desktop::session {

namespace peer = virtualdesktop::peer;

namespace {

// The cast to unsigned keeps the bits, so a negative participant id would turn into a very large
// one.
peer::Signal signal_for(const peer::PeerConnectionId& id, std::int64_t participant_id, peer::SignalBody::Kind body) {
  peer::Signal s;
  s.peer_connection_id = peer::peer_connection_id_bytes(id);
  s.participant_id = static_cast<std::uint64_t>(participant_id);
  s.body = peer::SignalBody{std::move(body)};
  return s;
}

}  // namespace

void send_remote_candidates(peer::Signaling& signaling, std::int64_t participant_id,
                            const peer::PeerConnectionId& peer_connection_id,
                            const std::vector<norla::v1::IceCandidate>& candidates) {
  // Results are dropped one by one, so a refused candidate does not hold back those after it.
  for (const auto& c : candidates) {
    (void)signaling.handle_signal(
        signal_for(peer_connection_id, participant_id, peer::SignalBody::Candidate{c.candidate, c.sdp_mid}));
  }
}

base::Result<void, peer::SignalingError> apply_peer_connection_resource(peer::Signaling& signaling,
                                                                        std::int64_t participant_id, LocalOffer offer,
                                                                        const norla::v1::PeerConnection& resource) {
  const peer::PeerConnectionId id = resource.id.bytes();
  // This must come before the signals below, which carry the id but no link. The events and the
  // kept events are moved out here, so `offer` must not be read for them afterwards.
  if (auto started = signaling.insert_link(id, offer.link, std::move(offer.events), std::move(offer.kept));
      !started) {
    return started;
  }
  (void)signaling.handle_signal(signal_for(
      id, participant_id, peer::SignalBody::Description{resource.answer, peer::DescriptionType::answer}));
  send_remote_candidates(signaling, participant_id, id, resource.candidates);
  // Built from copies, because `resource` is const; the move below empties only this local.
  peer::tv1::SignedPeerAuthorization authorization{resource.authorization.key_id, resource.authorization.message,
                                                   resource.authorization.signature};
  (void)signaling.handle_signal(
      signal_for(id, participant_id, peer::SignalBody::SignedAuthorization{std::move(authorization)}));
  return {};
}

std::string format_peer_connection_id(std::span<const std::uint8_t> id) {
  if (id.size() != 16) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // Hyphens go in before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits and 4
  // hyphens fill the 36 reserved characters.
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // The high half comes first, so 0xab gives "ab".
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> timestamp_to_system_time(
    const std::optional<::google::protobuf::norla_pb::Timestamp>& timestamp) {
  using std::chrono::system_clock;
  if (!timestamp || timestamp->seconds < 0 || timestamp->nanos < 0) return std::nullopt;
  // The whole seconds and the fraction must both fit the clock's tick count.
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  // The limit itself is refused too, since the clock's last second is only partly there. With
  // 64-bit nanosecond ticks the maximum is 9223372036.854775807 seconds, so 9223372036 fails even
  // with zero nanos.
  if (timestamp->seconds >= kMaxSeconds) return std::nullopt;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(timestamp->seconds) + std::chrono::nanoseconds(timestamp->nanos)));
}

virtualdesktop::peer::RtcConfiguration rtc_configuration_from_resource(const norla::v1::RtcConfiguration& resource) {
  virtualdesktop::peer::RtcConfiguration out;
  out.expiry = virtualdesktop::peer::RtcConfiguration::Expiry{resource.expires_at.seconds, resource.expires_at.nanos};
  out.ice_servers.reserve(resource.ice_servers.size());
  for (const auto& server : resource.ice_servers) {
    // After this an absent credential and an empty one look the same.
    out.ice_servers.push_back({server.urls, server.username.value_or(""), server.credential.value_or("")});
  }
  // For example, `all` comes out as 1.
  out.transport_policy = static_cast<std::uint32_t>(resource.ice_transport_policy) + 1;
  return out;
}

}  // namespace desktop::session
