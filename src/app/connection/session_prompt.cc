#include "app/connection/session_prompt.h"

#include <optional>
#include <utility>

namespace app::connection {

namespace {

// Milliseconds since the epoch of a time the agent sent; none when it is
// not a time of years 1970 to 9999.
std::optional<std::int64_t> epoch_ms(const std::optional<::google::protobuf::norla_pb::Timestamp>& t) {
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  if (!t || t->seconds < 0 || t->seconds > kLastSecond || t->nanos < 0 || t->nanos > 999999999) {
    return std::nullopt;
  }
  return t->seconds * 1000 + t->nanos / 1000000;
}

}  // namespace

controller::PromptRaised prompt_raised(::marquen::norla::privilege::v1::PrivilegeRequest& request,
                                       bool approve_allowed) {
  controller::PromptRaised p;
  p.request_id = std::move(request.request_id);
  p.approve_allowed = approve_allowed;
  p.command_line = std::move(request.command_line);
  if (auto* pam = request.pam_authentication()) {
    p.pam_service = std::move(pam->service);
    p.username = std::move(pam->username);
    p.remote_host = std::move(pam->remote_host);
    p.tty = std::move(pam->tty);
  }
  p.keyring = request.has_keyring_access();
  p.created_ms = epoch_ms(request.created_at).value_or(0);
  p.expires_ms = epoch_ms(request.expires_at);
  return p;
}

}  // namespace app::connection
