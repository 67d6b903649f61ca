#pragma once

#include <optional>
#include <vector>

#include "platform/webview/page_layout.h"
#include "platform/webview/page_window.h"

// What a page window knows of its own size and place: the height its page
// asks for and the place the panel was last opened from. Both the real page
// windows and the fake keep their geometry here.
namespace platform::webview {

class PageGeometry {
 public:
  explicit PageGeometry(PageKind::Page page);

  // Takes the height the page asks for (the panel keeps its own); true when
  // it changed by half a pixel or more, so a visible window is laid out again.
  bool set_content_height(double height);
  double content_height() const { return content_height_; }

  // A given anchor replaces the stored one; an absent one keeps it.
  void set_anchor(std::optional<AnchorRect> anchor);
  const std::optional<AnchorRect>& anchor() const { return anchor_; }

  std::optional<PagePlacement> place(std::optional<window::Point> cursor,
                                     const std::vector<window::Monitor>& monitors, double current_scale) const;

 private:
  PageKind::Page page_;
  double content_height_;
  std::optional<AnchorRect> anchor_;
};

}  // namespace platform::webview
