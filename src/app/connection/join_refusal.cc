#include "app/connection/join_refusal.h"

namespace app::connection {

bool join_refused_by_service(const desktop::session::ParticipantError& error) {
  const desktop_norla::NorlaApiError* e = error.api();
  if (!e) return false;
  if (const rest::ServiceError* s = e->service()) return s->status().has_value();
  if (const auto* a = e->account(); a && a->service_error) return a->service_error->status().has_value();
  return false;
}

}  // namespace app::connection
