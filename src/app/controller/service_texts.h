#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/user_error.h"
#include "desktop/signin/oidc/login.h"
#include "desktop/service/api/norla_api.h"
#include "rest/service_error.h"

// The user's sentences for failed service calls, and the short code shown
// beside them. Pure functions of the error value.
namespace app::controller {

// A machine that cannot be reached now, and one whose connection broke too
// often in a row.
inline constexpr std::string_view kCannotConnect = "无法连接该机器，请稍后重试。";
inline constexpr std::string_view kInterruptedTooOften = "连接多次中断，请稍后重试。";

std::string service_error_text(const rest::ServiceError& e);
std::string token_error_text(const desktop_signin::AccountError& e);
std::string api_error_text(const desktop_service::NorlaApiError& e);
// The text above, the error's own text as the report's cause, and the code.
UserError service_error_to_user_error(const desktop_service::NorlaApiError& e);

// The sign-in layer reports that nobody is signed in.
bool is_not_signed_in(const desktop_service::NorlaApiError& e);

// A failed forward's text, by the rpc status code.
std::string forward_failure_text(std::int32_t code);

}  // namespace app::controller
