#include "app/startup/program_tray.h"

#include <iterator>

namespace app::startup {

std::vector<platform::tray::MenuItem> program_menu_items() {
  std::vector<platform::tray::MenuItem> items;
  std::int32_t id = 1;
  for (const auto& e : kProgramMenu) {
    platform::tray::MenuItem item;
    item.id = id++;
    item.separator = e.id.empty();
    item.label = std::string(e.text);
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::string_view> program_menu_id(std::int32_t facility_id) {
  if (facility_id < 1 || facility_id > static_cast<std::int32_t>(std::size(kProgramMenu))) return std::nullopt;
  std::string_view id = kProgramMenu[facility_id - 1].id;
  if (id.empty()) return std::nullopt;
  return id;
}

platform::tray::EventSink forward_tray_events(AppProxy proxy) {
  return [proxy = std::move(proxy)](platform::tray::Event event) {
    if (const auto* click = std::get_if<platform::tray::Activated>(&event)) {
      (void)proxy.send(app_event::TrayActivity{std::string(kProgramTrayId), click->x, click->y});
    } else if (const auto* chosen = std::get_if<platform::tray::MenuClicked>(&event)) {
      if (auto id = program_menu_id(chosen->id)) (void)proxy.send(app_event::MenuChosen{std::string(*id)});
    }
  };
}

TrayOpener session_bus_tray() {
  return [](platform::tray::EventSink events) {
    return platform::tray::open_session_tray(std::string(kProgramTrayId), std::string(kTrayTooltip),
                                             std::move(events));
  };
}

base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> create_program_tray(
    const TrayOpener& open, platform::tray::EventSink events, std::vector<platform::tray::Pixmap> icon) {
  auto tray = open(std::move(events));
  if (!tray) return tray;
  if (auto r = (*tray)->set_menu(program_menu_items()); !r) return base::make_unexpected(r.error());
  if (auto r = (*tray)->set_tooltip(std::string(kTrayTooltip)); !r) return base::make_unexpected(r.error());
  if (!icon.empty()) {
    if (auto r = (*tray)->set_icon(std::move(icon)); !r) return base::make_unexpected(r.error());
  }
  return tray;
}

}  // namespace app::startup
