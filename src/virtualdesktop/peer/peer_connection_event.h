#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "base/bytes.h"

namespace virtualdesktop::peer {

// What a native peer connection reports to its owner, in the order it
// happened on each source.
struct PeerConnectionEvent {
  // This side's offer or answer has been set; `sdp` is the text to signal.
  struct LocalDescription {
    std::string sdp;
    bool is_offer = false;
  };
  // One local ICE candidate as its SDP line ("candidate:..."), for trickling.
  struct CandidateGathered {
    std::string candidate;
    std::string media_id;
  };
  // Gathering finished; every candidate of it has been reported before.
  struct CandidatesGathered {};
  struct LaneOpen {
    std::size_t lane = 0;
  };
  // One binary message of at most 16,512 bytes received on a lane.
  struct Message {
    std::size_t lane = 0;
    base::Bytes bytes;
  };
  // Queue room was freed after a send was dropped for lack of budget.
  struct PathWake {};
  struct LaneClosed {
    std::size_t lane = 0;
  };
  // The peer connection, or one of its lanes, failed; the owner decides what
  // follows (the peer link closes the peer connection).
  struct Failed {
    std::string reason;
  };

  using Kind = std::variant<LocalDescription, CandidateGathered, CandidatesGathered, LaneOpen,
                            Message, PathWake, LaneClosed, Failed>;
  Kind kind;
};

// The fixed reasons of failed events raised by the native layer itself; the
// stack's own error text follows the ones ending in ": ".
namespace failure {
inline constexpr std::string_view kCreatePeerConnection = "cannot create the peer connection: ";
inline constexpr std::string_view kCreateDataChannel = "cannot create a data channel: ";
inline constexpr std::string_view kMakeOffer = "cannot make an offer: ";
inline constexpr std::string_view kMakeAnswer = "cannot make an answer: ";
inline constexpr std::string_view kRemoteDescription = "remote description: ";
inline constexpr std::string_view kRemoteCandidate = "remote candidate: ";
inline constexpr std::string_view kDisconnected = "peer connection disconnected";
inline constexpr std::string_view kFailed = "peer connection failed";
inline constexpr std::string_view kDataChannelInvalid = "data channel invalid";
inline constexpr std::string_view kMessageRefused = "message refused";
inline constexpr std::string_view kDataChannelError = "data channel error";
inline constexpr std::string_view kSendFailed = "send failed";
inline constexpr std::string_view kReceiveQueueFull = "receive queue full";
}  // namespace failure

std::string format_offer_error(std::string_view stack_error);

}  // namespace virtualdesktop::peer
