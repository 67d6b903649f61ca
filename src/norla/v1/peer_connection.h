#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/timestamp.h"
#include "base/uuid.h"
#include "json/codec.h"
#include "norla/v1/signing.h"

// WebRTC signaling between a session participant and the machine's agent, as
// the device service carries it.
namespace norla::v1 {

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

constexpr auto describe(std::type_identity<IceCandidate>) {
  using json::field;
  return json::record("IceCandidate", field("candidate", &IceCandidate::candidate),
                      field("sdp_mid", &IceCandidate::sdp_mid));
}

// Read after creating a peer connection and on every poll of it. The
// candidate list is cumulative: each read returns all agent candidates so far.
struct PeerConnection {
  std::string answer;
  SignedMessage authorization;  // message: an encoded transport.v1 PeerAuthorization
  std::vector<IceCandidate> candidates;
  bool candidates_complete = false;
  base::Uuid id;
  friend bool operator==(const PeerConnection&, const PeerConnection&) = default;
};

constexpr auto describe(std::type_identity<PeerConnection>) {
  using json::field;
  return json::record("PeerConnection", field("answer", &PeerConnection::answer),
                      field("authorization", &PeerConnection::authorization),
                      field("candidates", &PeerConnection::candidates),
                      field("candidates_complete", &PeerConnection::candidates_complete),
                      field("id", &PeerConnection::id));
}

// Body of the candidate upload.
struct AddCandidatesRequest {
  std::optional<std::vector<IceCandidate>> candidates;
  std::optional<bool> end_of_candidates;
  friend bool operator==(const AddCandidatesRequest&, const AddCandidatesRequest&) = default;
};

constexpr auto describe(std::type_identity<AddCandidatesRequest>) {
  using json::field;
  return json::record("AddCandidatesRequest",
                      field("candidates", &AddCandidatesRequest::candidates),
                      field("end_of_candidates", &AddCandidatesRequest::end_of_candidates));
}

// Body of the call that asks for a new peer connection.
struct CreatePeerConnectionRequest {
  std::string offer;
  friend bool operator==(const CreatePeerConnectionRequest&,
                         const CreatePeerConnectionRequest&) = default;
};

constexpr auto describe(std::type_identity<CreatePeerConnectionRequest>) {
  return json::record("CreatePeerConnectionRequest",
                      json::field("offer", &CreatePeerConnectionRequest::offer));
}

enum class IceTransportPolicy { all, relay };

constexpr auto describe(std::type_identity<IceTransportPolicy>) {
  return json::enumeration<IceTransportPolicy>("IceTransportPolicy", "all", "relay");
}

// The reader takes any URL texts; the peer link checks them before use.
struct IceServer {
  std::optional<std::string> credential;
  std::vector<std::string> urls;
  std::optional<std::string> username;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

constexpr auto describe(std::type_identity<IceServer>) {
  using json::field;
  return json::record("IceServer", field("credential", &IceServer::credential),
                      field("urls", &IceServer::urls), field("username", &IceServer::username));
}

struct RtcConfiguration {
  base::Timestamp expires_at;
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
  friend bool operator==(const RtcConfiguration&, const RtcConfiguration&) = default;
};

constexpr auto describe(std::type_identity<RtcConfiguration>) {
  using json::field;
  return json::record("RtcConfiguration", field("expires_at", &RtcConfiguration::expires_at),
                      field("ice_servers", &RtcConfiguration::ice_servers),
                      field("ice_transport_policy", &RtcConfiguration::ice_transport_policy));
}

}  // namespace norla::v1

NORLA_JSON_EXTERN_CODEC(norla::v1::PeerConnection);
NORLA_JSON_EXTERN_CODEC(norla::v1::RtcConfiguration);
NORLA_JSON_EXTERN_CODEC(norla::v1::AddCandidatesRequest);
NORLA_JSON_EXTERN_CODEC(norla::v1::CreatePeerConnectionRequest);
