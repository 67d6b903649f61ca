/*
 * Turns the leftovers of a sign-out into the panel's notice, and finds the texts held by the
 * current account state.
 */
#include "app/controller/model.h"

namespace app::controller {

std::optional<AccountNotice> sign_out_notice(const SignOutWarnings& warnings) {
  constexpr const char* kTitle = "已退出登录";
  // Tested first, since either single check below would also match and drop half the message.
  if (warnings.credential_kept && warnings.not_revoked) {
    return AccountNotice{kTitle, "本机保存的登录信息未能删除，登录服务也未确认撤销此次登录。"};
  }
  if (warnings.credential_kept) return AccountNotice{kTitle, "本机保存的登录信息未能删除。"};
  if (warnings.not_revoked) return AccountNotice{kTitle, "登录服务未确认撤销此次登录，它将在到期后失效。"};
  return std::nullopt;
}

const AccountTexts* account_texts(const AccountState& s) {
  // The pointer leads into `s` and lasts no longer than the state it holds.
  if (const auto* a = std::get_if<account_state::Agreements>(&s)) return &a->texts;
  if (const auto* r = std::get_if<account_state::Restricted>(&s)) return &r->texts;
  if (const auto* u = std::get_if<account_state::Usable>(&s)) return &u->texts;
  return nullptr;
}

}  // namespace app::controller
