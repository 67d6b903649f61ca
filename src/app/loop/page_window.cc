/*
 * Gives page kinds a readable name for the log and opens page windows through the given opener. A
 * failure to open ends here as a logged error and a null pointer, so callers must test the result
 * before using it.
 */
#include "app/loop/page_window.h"

#include "base/log.h"

namespace app::loop {

std::string page_kind_name(const PageKind& kind) {
  switch (kind.kind) {
    case PageKind::Kind::panel: return "Panel";
    case PageKind::Kind::island: return "Island";
    case PageKind::Kind::terminal: return "Terminal(" + std::to_string(kind.terminal_id) + ")";
  }
  // Reached only when the field holds a value outside the enumerators.
  return "unknown";
}

std::unique_ptr<PageWindow> open_window_or_log(PageWindowOpener& opener, platform::ActiveEventLoop& loop,
                                               PageKind kind) {
  auto opened = opener.open(loop, kind);
  if (opened) return std::move(*opened);
  base::log::error("marquen_norla_desktop", "a window could not be opened",
                   {{"error", opened.error()}, {"kind", page_kind_name(kind)}});
  return nullptr;
}

}  // namespace app::loop
