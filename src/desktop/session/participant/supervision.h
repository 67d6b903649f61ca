#pragma once

#include "base/async.h"
#include "base/queue.h"
#include "desktop/session/participant/participant_context.h"
#include "virtualdesktop/transport/continuity.h"

namespace desktop::session {

// Serves, one at a time, the two kinds of request that need the service while
// the participant lives: migration steps of its transport, and the
// signaling's request for a new PeerConnection once the last one ended.
// Never returns by itself; a closed step queue leaves the requests for new
// PeerConnections.
base::Task<void> supervise_peer_connections(const ParticipantContext& participant,
                                            base::Receiver<virtualdesktop::transport::ContinuityStep>& continuity_steps);

}  // namespace desktop::session
