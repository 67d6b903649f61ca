#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async.h"
#include "desktop/service/api/norla_api.h"
#include "norla/v1/session.h"

// Finding or creating the seamless desktop session that a desktop connection
// joins.
namespace desktop_service {

// Sessions asked for per page while searching.
inline constexpr std::int64_t kSessionPageSize = 100;

// The user's live ("opening" or "open") session with a desktop on the
// machine, page by page in the service's order; none when there is none.
base::Task<ApiResult<std::optional<norla::v1::SessionResource>>> find_desktop_session(NorlaApi api,
                                                                                      std::string machine_id,
                                                                                      std::string user_id);

// The session itself when its desktop runs seamless, else
// `NorlaApiError::DesktopModeSession`.
ApiResult<norla::v1::SessionResource> require_seamless_session(norla::v1::SessionResource session);

// A session on the machine to join: the user's live desktop session there
// (which must be seamless), else a new seamless one. A creation refused with
// "USER_HAS_DESKTOP_SESSION" reuses the session its "sessionId" metadata
// names. A newly created session is returned as the service answered it.
base::Task<ApiResult<norla::v1::SessionResource>> open_session(NorlaApi api, std::string machine_id,
                                                               std::string user_id);

}  // namespace desktop_service
