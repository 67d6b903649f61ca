#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/rtc_configuration.h"

// The messages that the two ends of a session exchange through the service
// before (and while) a peer connection is up: descriptions, candidates, the
// end of a peer connection and the service's signed peer authorizations.
namespace virtualdesktop::peer {

namespace tv1 = ::marquen::norla::transport::v1;

// The id the service gives a PeerConnection: 16 bytes (a UUID's).
using PeerConnectionId = std::array<std::uint8_t, 16>;

struct PeerConnectionIdHash {
  std::size_t operator()(const PeerConnectionId& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (std::uint8_t b : id) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

// The id of exactly 16 bytes, else nothing.
std::optional<PeerConnectionId> peer_connection_id_from(std::span<const std::uint8_t> bytes);
base::Bytes peer_connection_id_bytes(const PeerConnectionId& id);

// Which end of the session a Signaling plays. This client is always the
// participant; the agent end is the answering side of the same rules.
enum class SignalingRole : std::uint8_t { participant = 1, agent = 2 };

enum class DescriptionType : std::uint8_t { offer = 1, answer = 2 };

struct SignalBody {
  struct Description {
    std::string sdp;
    DescriptionType type = DescriptionType::offer;
  };
  struct Candidate {
    std::string candidate;
    std::optional<std::string> media_id;
  };
  // The sender has gathered all its candidates.
  struct CandidatesComplete {};
  // The PeerConnection is to end.
  struct ClosePeerConnection {};
  struct SignedAuthorization {
    tv1::SignedPeerAuthorization authorization;
  };

  using Kind = std::variant<Description, Candidate, CandidatesComplete, ClosePeerConnection, SignedAuthorization>;
  Kind kind;
};

// One signal in either direction. A valid one carries a 16-byte id and the
// participant id of the connection it belongs to.
struct Signal {
  base::Bytes peer_connection_id;
  std::uint64_t participant_id = 0;
  // Only an agent that is offered a new PeerConnection uses it.
  std::optional<RtcConfiguration> rtc_configuration;
  std::optional<SignalBody> body;
};

}  // namespace virtualdesktop::peer
