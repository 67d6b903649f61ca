/*
 * Checks the sentence and code for each kind of failed call, and the sentences for failed
 * forwards. One table drives the first test: every row is an error value that goes through both
 * api_error_text and service_error_to_user_error, so the two must agree on the text. The second
 * test calls forward_failure_text directly.
 */
#include "app/controller/service_texts.h"

#include <gtest/gtest.h>

namespace app::controller {
namespace {

using desktop_signin::AccountError;
using desktop_service::NorlaApiError;
using rest::ServiceError;

// Builds a service rejection from just the parts a row cares about; leaving out the reason gives
// the plain "HTTP n" code.
ServiceError rejected(std::uint16_t status, std::optional<std::string> reason = std::nullopt,
                      rest::ErrorStatusMetadata metadata = {}) {
  ServiceError::Rejected r;
  r.status = status;
  r.message = "m";
  r.reason = std::move(reason);
  r.metadata = std::move(metadata);
  return ServiceError(std::move(r));
}

TEST(ServiceTexts, EachFailureGetsItsSentenceAndCode) {
  struct Case {
    const char* name;
    // Rows pass a ServiceError, an AccountError or a DesktopModeSession here, each converting
    // implicitly to the API error.
    NorlaApiError error;
    std::string text;
    // Compared as an optional, so nullopt demands that no code is set, which an empty string would
    // not satisfy.
    std::optional<std::string> code;
  };
  // The rows also pin the order of lookup: 409 with a known reason takes the reason's sentence,
  // while 503 with an unknown one takes the status sentence yet keeps the reason in its code.
  const std::vector<Case> cases = {
      {"no answer", ServiceError(ServiceError::NoAnswer{"reset"}), "请检查网络连接后重试。", "无响应"},
      {"unreadable", ServiceError(ServiceError::Unreadable{"bad json", 200}),
       "服务返回的内容无法识别，请更新 Marquen Norla 后重试。", "HTTP 200"},
      {"401", rejected(401), "登录已失效，请重新登录。", "HTTP 401"},
      {"403", rejected(403), "当前账号无此权限。", "HTTP 403"},
      {"404", rejected(404), "目标内容不存在或无法访问。", "HTTP 404"},
      {"429", rejected(429), "请求过于频繁，请稍后重试。", "HTTP 429"},
      {"418 without code", rejected(418), "请求失败（418），请稍后重试。", "HTTP 418"},
      {"500", rejected(500), "Marquen 暂时不可用，请稍后重试。", "HTTP 500"},
      {"conflict", rejected(409, "SESSION_CONFLICT"),
       "您的账户在该机器上已有一个不由 Norla 打开的图形会话，例如在机器上直接登录的桌面。注销该会话后即可连接。",
       "SESSION_CONFLICT \u00b7 409"},
      {"unknown code, 503", rejected(503, "SOMETHING_NEW"), "Marquen 暂时不可用，请稍后重试。",
       "SOMETHING_NEW \u00b7 503"},
      {"codes match exactly", rejected(400, "session_closed"), "请求失败（400），请稍后重试。",
       "session_closed \u00b7 400"},
      {"request no longer pending", rejected(409, "PRIVILEGE_REQUEST_NOT_PENDING"), "该请求已结束。",
       "PRIVILEGE_REQUEST_NOT_PENDING \u00b7 409"},
      {"pam with message", rejected(403, "PAM_PERMISSION_DENIED", {{"pamMessage", "账户已锁定"}}),
       "该机器拒绝了您的登录：账户已锁定", "PAM_PERMISSION_DENIED \u00b7 403"},
      {"pam with empty message", rejected(403, "PAM_PERMISSION_DENIED", {{"pamMessage", ""}}),
       "该机器拒绝了您的登录。", "PAM_PERMISSION_DENIED \u00b7 403"},
      {"not signed in", AccountError::not_signed_in(), "登录已过期，请重新登录。", std::nullopt},
      {"provider unreachable", AccountError::identity_provider_unavailable("dns"),
       "无法连接登录服务，请检查网络连接。", std::nullopt},
      // A failure of the sign-in layer never carries a code, even with a status.
      {"account service 500", AccountError::service(rejected(500, "X")), "Marquen 暂时不可用，请稍后重试。",
       std::nullopt},
      {"desktop-mode session", NorlaApiError::DesktopModeSession{},
       "您在该机器上有完整桌面会话，请在控制台结束该会话后重试。", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_error_text(c.error), c.text);
    UserError u = service_error_to_user_error(c.error);
    // Guards against the wrapper altering the sentence on its way into the UserError.
    EXPECT_EQ(u.text, c.text);
    EXPECT_EQ(u.code, c.code);
    // The report carries the technical cause after the user's sentence.
    EXPECT_NE(u.report.find(c.error.text()), std::string::npos);
  }
}

TEST(ServiceTexts, ForwardFailuresByCode) {
  EXPECT_EQ(forward_failure_text(3), "转发设置无效。");
  EXPECT_EQ(forward_failure_text(7), "该地址不在允许转发的范围内。");
  EXPECT_EQ(forward_failure_text(8), "转发数量已达该机器允许的上限。");
  EXPECT_EQ(forward_failure_text(9), "地址已被占用或不可用。");
  // 5 has no case of its own, so it stands for every code that ends in the default sentence.
  EXPECT_EQ(forward_failure_text(5), "无法建立该转发。");
}

}  // namespace
}  // namespace app::controller
