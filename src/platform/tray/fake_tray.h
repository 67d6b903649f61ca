#pragma once

#include "platform/tray/tray.h"

// Test-only: records what the program set; the test raises events itself.
// With `refuse` set, every change fails as the bus would.
namespace platform::tray {

class FakeTray final : public TrayIcon {
 public:
  explicit FakeTray(EventSink sink) : sink_(std::move(sink)) {}

  base::Result<void, std::string> set_icon(std::vector<Pixmap> sizes) override {
    if (refuse) return base::make_unexpected(std::string("tray icon not updated: refused"));
    icon = std::move(sizes);
    return {};
  }
  base::Result<void, std::string> set_tooltip(std::string text) override {
    if (refuse) return base::make_unexpected(std::string("tray icon not updated: refused"));
    tooltip = std::move(text);
    return {};
  }
  base::Result<void, std::string> set_menu(std::vector<MenuItem> items) override {
    if (refuse) return base::make_unexpected(std::string("tray menu not updated: refused"));
    menu = std::move(items);
    return {};
  }
  bool shown() const override { return in_tray; }
  void raise(Event e) { sink_(std::move(e)); }

  bool refuse = false;
  bool in_tray = true;
  std::vector<Pixmap> icon;
  std::string tooltip;
  std::vector<MenuItem> menu;

 private:
  EventSink sink_;
};

}  // namespace platform::tray
