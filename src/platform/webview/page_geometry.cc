/*
 * Keeps a page window's content height and last anchor, and passes both to place_page_window when
 * a position is asked for.
 */
#include "platform/webview/page_geometry.h"

#include <cmath>

namespace platform::webview {

namespace {

double initial_content_height(PageKind::Page page) {
  switch (page) {
    case PageKind::Page::Panel: return kPanelHeight;
    case PageKind::Page::Island: return kIslandHeight;
    case PageKind::Page::Terminal: return kTerminalHeight;
  }
  return 0;
}

}  // namespace

PageGeometry::PageGeometry(PageKind::Page page) : page_(page), content_height_(initial_content_height(page)) {}

bool PageGeometry::set_content_height(double height) {
  // The panel starts at this height, so the difference below is zero and the call returns false.
  if (page_ == PageKind::Page::Panel) height = kPanelHeight;
  // NaN from a page is no height at all.
  if (!(std::fabs(height - content_height_) >= 0.5)) return false;
  // A refused change is not stored, so small steps are measured from the last accepted height:
  // from 120, 120.4 is refused and 120.5 then taken.
  content_height_ = height;
  return true;
}

void PageGeometry::set_anchor(std::optional<AnchorRect> anchor) {
  if (anchor) anchor_ = anchor;
}

std::optional<PagePlacement> PageGeometry::place(std::optional<window::Point> cursor,
                                                 const std::vector<window::Monitor>& monitors,
                                                 double current_scale) const {
  return place_page_window(page_, content_height_, anchor_, cursor, monitors, current_scale);
}

}  // namespace platform::webview
