#include "desktop/session/seamless/loop/session_state.h"

namespace desktop::session {

base::Task<void> handle_clipboard_item(SeamlessState& s, ClipboardItem) {
  if (!s.clipboard) co_return;
  co_return;
}

}  // namespace desktop::session
