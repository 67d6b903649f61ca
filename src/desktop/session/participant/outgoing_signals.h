#pragma once

#include "base/async.h"
#include "base/queue.h"
#include "desktop/session/participant/participant_context.h"
#include "virtualdesktop/peer/link/signal.h"

namespace desktop::session {

// Sends what the participant's PeerConnections produce for the agent to the
// service, one request at a time in queue order: each gathered candidate on
// its own, the end of gathering, the end of a PeerConnection. A signal that
// cannot be sent is logged and dropped. Returns when the queue has ended.
base::Task<void> send_outgoing_signals(base::Receiver<virtualdesktop::peer::Signal>& outgoing,
                                       const ParticipantContext& participant);

}  // namespace desktop::session
