/*
 * Ends a participant on a terminal service error, recording the reason before the close so that
 * it's there when the participant's task ends.
 */
#include "desktop/session/participant/participant_context.h"

namespace desktop::session {

void end_participant_with_error(const ParticipantContext& participant, const desktop_service::NorlaApiError& error) {
  record_participant_error(*participant.end_reason, error);
  participant.connection->close(virtualdesktop::transport::TransportError::connection_closed());
}

}  // namespace desktop::session
