/*
 * Gives a page kind its text name, or an empty view for a value outside the enum.
 */
#include "platform/webview/page_window.h"

namespace platform::webview {

std::string_view PageKind::name() const {
  switch (page) {
    case Page::Panel: return "panel";
    case Page::Island: return "island";
    case Page::Terminal: return "terminal";
  }
  return {};
}

}  // namespace platform::webview
