#pragma once

#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "rest/client.h"
#include "rest/service_error.h"

namespace rest {

// What every caller of a service makes of a call's outcome: the decoded
// answer, or the service error. An answer the client did not expect from a
// 2xx status breaks the client's contract; that is logged under `log_target`
// (the calling module, such as "desktop_norla::api").
template <typename T, typename E>
base::Result<T, ServiceError> into_service_result(CallOutcome<T, E>&& outcome, std::string_view log_target) {
  if (T* v = outcome.value()) return std::move(*v);
  if (const E* c = outcome.client_error()) {
    return base::make_unexpected(ServiceError(ServiceError::NoAnswer{c->text()}));
  }
  const ErrorResponse& r = *outcome.error_response();
  if (r.status >= 200 && r.status <= 299) {
    ServiceError e(ServiceError::Unreadable{r.message.value_or(std::string()), r.status});
    base::log::warn(log_target, "a response did not match this client's contract", {{"error", e.text()}});
    return base::make_unexpected(std::move(e));
  }
  return base::make_unexpected(service_error_from_response(r.status, r.body.span()));
}

}  // namespace rest
