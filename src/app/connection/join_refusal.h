#pragma once

#include "desktop/session/participant/participant_error.h"

namespace app::connection {

// Whether the service refused the join with an answer of its own (the
// device service, or the account service's token exchange), which another
// join would only repeat. That includes "PEER_CONNECTION_ABORTED" after the
// join's own spaced attempts: the machine's end took none of its peer
// connections, and a join again would only send the service another run.
bool join_refused_by_service(const desktop::session::ParticipantError& error);

}  // namespace app::connection
