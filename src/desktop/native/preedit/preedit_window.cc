/*
 * Shows composition text in a popup that is made on first use and then kept. show() makes sure of
 * the window and its surface, reopens the font when the DPI has changed, and lets paint_preedit()
 * draw the whole picture in memory before placing, sizing, uploading and drawing it. hide() only
 * makes the window invisible, so the next show() reuses window, surface and font. When a window,
 * surface or font cannot be had, show() returns nothing and a later call tries again.
 */
#include "desktop/native/preedit/preedit_window.h"

#include <algorithm>

#include "base/log.h"

namespace desktop::native::preedit {

namespace pw = platform::window;

namespace {
constexpr std::string_view kLog = "desktop_seamless::preedit";
}

// Paints from back to front, each step covering part of the one before: frame, background, text,
// underline, then the clause mark or caret bar.
Pixmap paint_preedit(const MessageFont& font, PreeditMeasures m, std::string_view text,
                     std::optional<std::pair<std::size_t, std::size_t>> cursor, const PreeditColours& colours) {
  const std::int32_t w = font.width(text);
  const std::int32_t h = font.line_height();
  const auto size = preedit_size(m, w, h);
  Pixmap p(size.width, size.height);
  const std::int64_t pad = m.pad, border = m.border;
  p.fill(0, 0, size.width, size.height, colours.frame);
  // The right edge, 2 * pad + w, is the picture's width less one border, so the frame shows
  // equally on all four sides.
  p.fill(border, border, 2 * pad + w, std::int64_t{size.height} - border, colours.background);
  font.draw(p, m.pad, m.pad, text, colours.text);
  p.fill(pad, pad + h - border, pad + w, pad + h, colours.underline);
  if (cursor) {
    // Measures the text before the offset: with "ni你", offset 2 lands after "ni", while 3 is
    // inside 你 and lands at the pad.
    auto x_at = [&](std::size_t offset) { return pad + font.width(text.substr(0, caret_offset(text, offset))); };
    auto [begin, end] = *cursor;
    if (begin < end) {
      // Two borders thick, covering the thin underline below the clause.
      p.fill(x_at(begin), pad + h - 2 * border, x_at(end), pad + h, colours.text);
    } else {
      std::int64_t x = x_at(begin);
      p.fill(x, pad, x + border, pad + h, colours.text);
    }
  }
  return p;
}

PreeditWindow::PreeditWindow(pw::Desktop& desktop, PresenterSource presenter)
    : desktop_(desktop), presenter_(std::move(presenter)) {}

// The surface goes before its window.
PreeditWindow::~PreeditWindow() {
  surface_.reset();
  window_.reset();
}

bool PreeditWindow::ensure_window() {
  // window_ is set only together with surface_, so having one means having both.
  if (window_) return true;
  host::WindowPresenter* presenter = presenter_ ? presenter_() : nullptr;
  if (!presenter) return false;
  pw::WindowAttributes a;
  // A placeholder size for a hidden window; show() sets the real one before making it visible.
  a.inner_size = {1, 1};
  a.type = pw::WindowType::tooltip;
  a.level = pw::WindowLevel::always_on_top;
  a.visible = false;
  a.resizable = false;
  a.decorations = false;
  a.active = false;
  a.accepts_focus = false;
  a.skip_taskbar = true;
  auto window = desktop_.create_window(a);
  if (!window) {
    base::log::warn(kLog, "the preedit popup cannot be made", {{"error", window.error()}});
    return false;
  }
  auto surface = presenter->create_surface(**window, false, false);
  if (!surface) {
    base::log::warn(kLog, "the preedit popup cannot be drawn", {{"error", surface.error()}});
    // The local window is destroyed on this return, so the next call starts from nothing.
    return false;
  }
  (*window)->set_hit_test(false);  // clicks reach what is below
  window_ = std::move(*window);
  surface_ = std::move(*surface);
  return true;
}

std::optional<pw::Rect> PreeditWindow::show(std::string_view text,
                                            std::optional<std::pair<std::size_t, std::size_t>> cursor,
                                            pw::Rect anchor, double scale) {
  if (!ensure_window()) return std::nullopt;  // tried again on the next call
  const std::uint32_t dpi = preedit_dpi(scale);
  if (!font_ || font_->dpi() != dpi) {
    auto font = MessageFont::open(dpi);
    if (!font) {
      base::log::warn(kLog, "the preedit popup has no font", {{"error", font.error()}});
      return std::nullopt;
    }
    font_ = std::move(*font);
  }
  const PreeditMeasures m = preedit_measures(dpi);
  Pixmap picture = paint_preedit(*font_, m, text, cursor);
  const pw::Size size{picture.width, picture.height};
  // The monitor is chosen by the caret's top-left corner, not by where the popup would land.
  const pw::Point at = place_preedit(size, anchor, m, nearest_work_area(desktop_.monitors(), {anchor.x, anchor.y}));

  session::Canvas canvas;
  canvas.width = picture.width;
  canvas.height = picture.height;
  canvas.pixels = std::move(picture.pixels);
  canvas.add_damage({0, 0, canvas.width, canvas.height});

  // The requested size is in units of the window's own scale, so pixels are divided by it; the
  // floor keeps a scale of zero from dividing.
  const double window_scale = std::max(window_->scale_factor(), 0.01);
  window_->request_inner_size({size.width / window_scale, size.height / window_scale});
  window_->set_outer_position(at);
  surface_->resize(size.width, size.height);
  surface_->upload(canvas);
  // Made visible only once size, place and pixels are set, and only when it was hidden.
  if (!shown_) {
    window_->set_visible(true);
    shown_ = true;
  }
  surface_->draw();
  return pw::Rect{at.x, at.y, size.width, size.height};
}

void PreeditWindow::hide() {
  // There is no window before the first successful show().
  if (window_) window_->set_visible(false);
  shown_ = false;
}

}  // namespace desktop::native::preedit
