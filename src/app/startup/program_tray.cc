/*
 * Translates tray events into application events and posts them through a proxy that the closure
 * owns. The program's own icon and the sessions' icons have separate closures, but both end in the
 * same `TrayActivity` and `MenuChosen` events. The icon id tells the receiver which icon was
 * clicked.
 */
#include "app/startup/program_tray.h"

namespace app::startup {

platform::tray::EventSink forward_tray_events(AppProxy proxy) {
  return [proxy = std::move(proxy)](platform::tray::Event event) {
    auto action = shell::tray_action_of(event);
    // Events that map to no action are dropped here.
    if (!action) return;
    if (const auto* shown = std::get_if<shell::tray_action::Shown>(&*action)) {
      (void)proxy.send(app_event::TrayShown{shown->shown});
    } else if (const auto* click = std::get_if<shell::tray_action::Clicked>(&*action)) {
      app_event::TrayActivity a;
      a.x = click->left;
      a.y = click->top;
      // The click's left and top serve both as the pointer position and as the icon's origin;
      // button and icon size keep their defaults.
      a.icon_x = click->left;
      a.icon_y = click->top;
      a.icon_id = std::string(kProgramTrayId);
      (void)proxy.send(std::move(a));
    } else {
      (void)proxy.send(app_event::MenuChosen{std::get<shell::tray_action::MenuChosen>(*action).id});
    }
  };
}

shell::SessionTrays::LocalEvents forward_session_tray_events(AppProxy proxy) {
  return [proxy = std::move(proxy)](shell::SessionTrayEvent event) {
    // A chosen item is handled first and returns, because the `std::get` below throws for anything
    // but a click.
    if (auto* chosen = std::get_if<shell::session_tray_event::Chosen>(&event)) {
      (void)proxy.send(app_event::MenuChosen{std::move(chosen->item)});
      return;
    }
    auto& click = std::get<shell::session_tray_event::Clicked>(event);
    app_event::TrayActivity a;
    // A button that is neither primary nor middle counts as right.
    a.button = click.button == platform::tray::Button::primary  ? app_event::TrayActivity::Button::left
               : click.button == platform::tray::Button::middle ? app_event::TrayActivity::Button::middle
                                                                : app_event::TrayActivity::Button::right;
    a.x = click.x;
    a.y = click.y;
    // The bus names only the point: the icon is taken as that pixel.
    a.icon_x = click.x;
    // With width and height 1, a click at (40, 12) gives an icon rectangle covering just that
    // pixel.
    a.icon_y = click.y;
    a.icon_width = 1;
    a.icon_height = 1;
    a.icon_id = std::move(click.icon);
    (void)proxy.send(std::move(a));
  };
}

shell::AppTrayIcon::OpenTray session_bus_tray() {
  return [](std::string id, std::string title, platform::tray::EventSink events) {
    return platform::tray::open_session_tray(std::move(id), std::move(title), std::move(events));
  };
}

}  // namespace app::startup
