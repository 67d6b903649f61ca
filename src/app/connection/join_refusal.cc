/*
 * Sorts a failed join by whether the service answered it with a status, and words that failure for
 * the user. The second function dereferences the API error without a check, so call it only where
 * the first returned true.
 */
#include "app/connection/join_refusal.h"

#include "app/controller/service_texts.h"
#include "desktop/session/participant/participant_api.h"

namespace app::connection {

bool join_refused_by_service(const desktop::session::ParticipantError& error) {
  const desktop_service::NorlaApiError* e = error.api();
  if (!e) return false;
  if (const rest::ServiceError* s = e->service()) return s->status().has_value();
  // An account failure counts only when it wraps a service error that carries a status.
  if (const auto* a = e->account(); a && a->service_error) return a->service_error->status().has_value();
  return false;
}

UserError join_refusal_error(const desktop::session::ParticipantError& error) {
  UserError told = controller::service_error_to_user_error(*error.api());
  if (!desktop::session::has_service_reason(*error.api(), "PEER_CONNECTION_ABORTED")) return told;
  UserError unreachable = UserError::with_error(controller::kCannotConnect, error);
  // Only the text changes.
  unreachable.code = std::move(told.code);
  return unreachable;
}

}  // namespace app::connection
