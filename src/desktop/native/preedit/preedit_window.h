#pragma once

// The popup that shows the input method's composition next to the caret: a
// borderless, click-through tooltip window that never takes the focus,
// drawn with the message font: a frame, the text, an underline under the
// whole text, and the caret as a bar or the selected clause underlined.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/native/host/presenter.h"
#include "desktop/native/preedit/message_font.h"
#include "desktop/native/preedit/preedit_layout.h"

namespace desktop::native::preedit {

// The colours of the popup: the frame, the background, the text and caret,
// the underline.
struct PreeditColours {
  std::array<std::uint8_t, 3> frame{0xA0, 0xA0, 0xA0};
  std::array<std::uint8_t, 3> background{0xFF, 0xFF, 0xFF};
  std::array<std::uint8_t, 3> text{0x00, 0x00, 0x00};
  std::array<std::uint8_t, 3> underline{0x6D, 0x6D, 0x6D};
};

// The popup's picture; `cursor` is a byte range of the text (begin < end a
// selected clause, else a caret at begin).
Pixmap paint_preedit(const MessageFont& font, PreeditMeasures m, std::string_view text,
                     std::optional<std::pair<std::size_t, std::size_t>> cursor, const PreeditColours& colours = {});

class PreeditWindow final : public host::PreeditDisplay {
 public:
  // The presenter of the session's windows, made with the first of them;
  // none yet leaves the composition shown only in the session. The desktop
  // and every presenter outlive the popup.
  using PresenterSource = std::function<host::WindowPresenter*()>;
  PreeditWindow(platform::window::Desktop& desktop, PresenterSource presenter);
  ~PreeditWindow() override;

  std::optional<platform::window::Rect> show(std::string_view text,
                                             std::optional<std::pair<std::size_t, std::size_t>> cursor,
                                             platform::window::Rect anchor, double scale) override;
  void hide() override;
  bool shown() const override { return shown_; }

 private:
  bool ensure_window();

  platform::window::Desktop& desktop_;
  PresenterSource presenter_;
  std::unique_ptr<MessageFont> font_;  // for the DPI it was opened with
  std::unique_ptr<platform::window::Window> window_;
  std::unique_ptr<host::PresentSurface> surface_;
  bool shown_ = false;
};

}  // namespace desktop::native::preedit
