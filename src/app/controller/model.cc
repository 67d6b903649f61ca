#include "app/controller/model.h"

namespace app::controller {

const AccountTexts* account_texts(const AccountState& s) {
  if (const auto* a = std::get_if<account_state::Agreements>(&s)) return &a->texts;
  if (const auto* r = std::get_if<account_state::Restricted>(&s)) return &r->texts;
  if (const auto* u = std::get_if<account_state::Usable>(&s)) return &u->texts;
  return nullptr;
}

}  // namespace app::controller
