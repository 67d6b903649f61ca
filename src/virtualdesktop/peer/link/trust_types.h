#pragma once

// What the signaling takes from the trust of the peer link.
#include "virtualdesktop/peer/link/signal.h"
#include "virtualdesktop/peer/trust/attestation.h"
#include "virtualdesktop/peer/trust/participant_signer.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"
#include "virtualdesktop/peer/trust/service_trust.h"

namespace virtualdesktop::peer {

// The attested role of an end: the two enumerations share their numbers.
constexpr PeerRole peer_role_of(SignalingRole role) { return static_cast<PeerRole>(role); }

}  // namespace virtualdesktop::peer
