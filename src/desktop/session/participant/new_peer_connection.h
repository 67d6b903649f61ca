#pragma once

#include <optional>

#include "base/async.h"
#include "desktop/session/participant/participant_context.h"

namespace desktop::session {

// Replaces the participant's lost PeerConnection: makes a new one with its
// offer, registers it at the service, starts it with the agent's answer and
// reads the agent's later candidates in a task of its own. Transient
// failures are retried within 30 attempts. Yields the service's error when
// the creation fails for good (after ending the participant when the
// session or the participant is gone); nothing otherwise.
base::Task<std::optional<desktop_service::NorlaApiError>> start_new_peer_connection(
    const ParticipantContext& participant);

}  // namespace desktop::session
