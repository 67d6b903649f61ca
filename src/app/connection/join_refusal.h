#pragma once

#include "desktop/session/participant/participant_error.h"

namespace app::connection {

// Whether the service refused the join with an answer of its own (the
// device service, or the account service's token exchange), which another
// attempt would only repeat. "PEER_CONNECTION_ABORTED" is not such an
// answer: the service passes on that the machine's end did not take the
// peer connection (an agent that is gone, say), which the join already
// retried at once; like a peer connection that never came up, the machine
// is not reachable for now, and the join backs off.
bool join_refused_by_service(const desktop::session::ParticipantError& error);

}  // namespace app::connection
