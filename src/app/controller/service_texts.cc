/*
 * Turns a failed service call into the sentence the user reads and the short code shown beside it.
 * Control runs from the most specific source to the most general: api_error_text hands sign-in
 * errors to token_error_text, then tries the rejection's reason, and falls back to
 * service_error_text, which looks at the HTTP status alone. service_error_to_user_error wraps that
 * sentence and adds the code. Nothing here changes state, so call order does not matter.
 */
#include "app/controller/service_texts.h"

#include <map>
#include <string_view>

namespace app::controller {

namespace {

const std::map<std::string_view, std::string_view>& api_code_texts() {
  // Built once, on the first call. The views stay valid because both sides are string literals.
  static const std::map<std::string_view, std::string_view> texts = {
      {"USER_NOT_FOUND", "机器尚未同步您的账号，请一分钟后重试。"},
      {"SESSION_CLOSED", "会话已结束。"},
      {"SESSION_NOT_FOUND", "会话已结束。"},
      {"MACHINE_OFFLINE", "机器不在线。"},
      {"MACHINE_TIMEOUT", "机器未及时响应，请稍后重试。"},
      {"ACCOUNT_EXPIRED", "您在该机器上的账户已过期。"},
      {"USER_NOT_ALLOWED", "您没有登录该机器的权限。"},
      {"SESSION_ACCESS_DENIED", "您没有登录该机器的权限。"},
      {"SESSION_CONFLICT",
       "您的账户在该机器上已有一个不由 Norla 打开的图形会话，例如在机器上直接登录的桌面。注销该会话后即可连接。"},
      {"SESSION_START_FAILED", "机器未能启动桌面。"},
      {"DISPLAY_UNAVAILABLE", "机器未能启动桌面。"},
      {"FEATURE_UNAVAILABLE", "该机器未安装虚拟桌面。"},
      {"SESSION_UNAVAILABLE", "会话暂时不可用，请稍后重试。"},
      {"PARTICIPANT_REFUSED", "会话拒绝了此次连接。"},
      {"RATE_LIMIT_EXCEEDED", "请求过于频繁，请稍后重试。"},
      {"SESSION_LIMIT_REACHED", "您在该机器上的会话数已达上限，请先关闭其他会话。"},
      {"PARTICIPANT_LIMIT_REACHED", "该会话的参与者数量已达上限。"},
      {"PRIVILEGE_REQUEST_NOT_PENDING", "该请求已结束。"},
  };
  return texts;
}

}  // namespace

std::string service_error_text(const rest::ServiceError& e) {
  if (e.no_answer()) return "请检查网络连接后重试。";
  if (e.unreadable()) return "服务返回的内容无法识别，请更新 Marquen Norla 后重试。";
  // Relies on the two returns above: with no answer and unreadable content ruled out, rejected()
  // is taken to be non-null.
  std::uint16_t status = e.rejected()->status;
  switch (status) {
    case 401: return "登录已失效，请重新登录。";
    case 403: return "当前账号无此权限。";
    case 404: return "目标内容不存在或无法访问。";
    case 429: return "请求过于频繁，请稍后重试。";
    default: break;
  }
  // Checked after the switch, so 503 gets the outage sentence while 418 falls through to the one
  // that quotes its number.
  if (status >= 500) return "Marquen 暂时不可用，请稍后重试。";
  return "请求失败（" + std::to_string(status) + "），请稍后重试。";
}

std::string token_error_text(const desktop_signin::AccountError& e) {
  using Kind = desktop_signin::AccountError::Kind;
  switch (e.kind) {
    case Kind::not_signed_in: return "登录已过期，请重新登录。";
    case Kind::identity_provider_unavailable: return "无法连接登录服务，请检查网络连接。";
    case Kind::service: break;
  }
  // Reached for Kind::service; the wrapped error picks the sentence, or the network one stands in
  // when none is attached.
  if (e.service_error) return service_error_text(*e.service_error);
  return "请检查网络连接后重试。";
}

std::string api_error_text(const desktop_service::NorlaApiError& e) {
  if (const auto* a = e.account()) return token_error_text(*a);
  if (e.desktop_mode_session()) return "您在该机器上有完整桌面会话，请在控制台结束该会话后重试。";
  // Dereferenced without a check, so the account and desktop-mode cases must have returned before
  // this.
  const rest::ServiceError& s = *e.service();
  if (const auto* r = s.rejected(); r && r->reason) {
    if (*r->reason == "PAM_PERMISSION_DENIED") {
      const std::string* pam = s.metadata_value("pamMessage");
      if (pam && !pam->empty()) return "该机器拒绝了您的登录：" + *pam;
      return "该机器拒绝了您的登录。";
    }
    // The match is exact and case-sensitive: "session_closed" with status 400 misses the table and
    // gets the sentence for its status.
    auto it = api_code_texts().find(*r->reason);
    if (it != api_code_texts().end()) return std::string(it->second);
  }
  return service_error_text(s);
}

UserError service_error_to_user_error(const desktop_service::NorlaApiError& e) {
  UserError u = UserError::from_text(api_error_text(e), e);
  if (const rest::ServiceError* s = e.service()) {
    if (s->no_answer()) {
      u.code = "无响应";
    } else if (const auto* un = s->unreadable()) {
      // An unreadable answer still has a status, so malformed content sent with 200 shows "HTTP
      // 200".
      u.code = "HTTP " + std::to_string(un->status);
    } else if (const auto* r = s->rejected()) {
      if (r->reason) {
        // Reason and status are joined by a middle dot, as in "SESSION_CONFLICT · 409".
        u.code = *r->reason + " \u00b7 " + std::to_string(r->status);
      } else {
        u.code = "HTTP " + std::to_string(r->status);
      }
    }
  }
  return u;
}

bool is_not_signed_in(const desktop_service::NorlaApiError& e) {
  const auto* a = e.account();
  return a && a->kind == desktop_signin::AccountError::Kind::not_signed_in;
}

std::string forward_failure_text(std::int32_t code) {
  switch (code) {
    case 3: return "转发设置无效。";
    case 7: return "该地址不在允许转发的范围内。";
    case 8: return "转发数量已达该机器允许的上限。";
    case 9: return "地址已被占用或不可用。";
    default: return "无法建立该转发。";
  }
}

}  // namespace app::controller
