#pragma once

#include "app/user_error.h"
#include "desktop/session/participant/participant_error.h"

namespace app::connection {

// Whether the service refused the join with an answer of its own (the
// device service, or the account service's token exchange), which another
// join would only repeat. That includes "PEER_CONNECTION_ABORTED" after the
// join's own spaced attempts: the machine's end took none of its peer
// connections, and a join again would only send the service another run.
bool join_refused_by_service(const desktop::session::ParticipantError& error);

// What the user is told of such a refusal: the service's own text, except
// that a machine whose end took none of the join's peer connections is one
// that cannot be reached, which "无法连接该机器，请稍后重试。" says where the
// request's status would not. The service's code stays beside the text.
UserError join_refusal_error(const desktop::session::ParticipantError& error);

}  // namespace app::connection
