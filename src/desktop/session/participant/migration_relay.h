#pragma once

#include "base/async.h"
#include "desktop/session/participant/participant_context.h"
#include "virtualdesktop/transport/continuity.h"

namespace desktop::session {

// Relays one migration step of this side's transport to the agent through
// the service and hands the agent's checkpoint from the answer back to the
// transport. Steps that only the agent produces are ignored. Failures are
// logged; those that say the session or participant is gone end the
// participant.
base::Task<void> run_migration_step(const ParticipantContext& participant,
                                    virtualdesktop::transport::ContinuityStep step);

}  // namespace desktop::session
