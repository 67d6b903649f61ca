#pragma once

#include <cstdint>
#include <string>

#include "desktop/service/api/norla_api.h"
#include "rest/service_error.h"

namespace app::controller::testing {

// Test-only: the device service's refusal with `status` (and `reason`).
inline desktop_service::NorlaApiError rejected(std::uint16_t status, std::string reason = {}) {
  rest::ServiceError::Rejected r;
  r.status = status;
  r.message = "refused";
  if (!reason.empty()) r.reason = std::move(reason);
  return rest::ServiceError(std::move(r));
}

// Test-only: a call the service never answered.
inline desktop_service::NorlaApiError no_answer() {
  return rest::ServiceError(rest::ServiceError::NoAnswer{"timed out"});
}

}  // namespace app::controller::testing
