/*
 * Records why a participant ended, turning service errors into an end with or without text, and
 * wakes whoever watches.
 */
#include "desktop/session/participant/end_reason.h"

#include "desktop/session/participant/participant_api.h"

namespace desktop::session {

void EndReasonSender::record_first(ParticipantEnd end) {
  watch_.modify([&](EndReason& reason) {
    if (!reason) reason = std::move(end);
  });
}

void EndReasonSender::replace(ParticipantEnd end) { watch_.send(EndReason(std::move(end))); }

std::optional<std::string> error_text_unless_session_not_found(const desktop_service::NorlaApiError& error) {
  if (has_service_reason(error, "SESSION_NOT_FOUND") || has_service_reason(error, "SESSION_CLOSED")) {
    return std::nullopt;
  }
  return error.text();
}

void record_participant_end_reason(EndReasonSender& end_reason, std::string_view cause) {
  end_reason.record_first(ParticipantEnd{"the connection closed: " + std::string(cause)});
}

void record_participant_error(EndReasonSender& end_reason, const desktop_service::NorlaApiError& error) {
  // A session that is gone still records an end, one without text, so a failure reported later no
  // longer takes its place.
  end_reason.record_first(ParticipantEnd{error_text_unless_session_not_found(error)});
}

}  // namespace desktop::session
