/*
 * Turns tray clicks, menu choices, notification events and a lost activation into calls on the
 * panel, the sessions, the notification service and the controller's command queue. The text of an
 * id decides the route: one that parses as a session's icon or menu item goes to that machine's
 * session, and the rest is treated as the application's own. Notification events of a session pass
 * is_current first, so those of a session no longer current stop there. Coordinates are rounded
 * and clamped to 32 bits before they are handed on.
 */
#include "app/loop/tray_events.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace app::loop {

namespace {

constexpr std::string_view kTarget = "marquen_norla_desktop";
constexpr std::string_view kSessionTrayTarget = "marquen_norla_desktop::session_tray";
// The colon keeps the two prefixes apart: a menu id has a dash at that place, so it cannot pass as
// an icon id.
constexpr std::string_view kTrayPrefix = "session-tray:";
constexpr std::string_view kMenuPrefix = "session-tray-menu:";

using TrayActivity = app_event::TrayActivity;

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Rounds to the nearest integer (halves away from zero), saturating.
std::int32_t round32(double v) {
  // A NaN fails both range checks below, and casting it to an integer is undefined, as it is for a
  // double outside the integer's range; hence the tests come before the cast.
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Decimal with an optional leading "+" (or "-" where allowed), nothing else.
template <typename T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
  // std::from_chars accepts no leading plus, so it is removed by hand; the sign test below then
  // refuses a second sign, as in "+-5".
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  bool digit = s.front() >= '0' && s.front() <= '9';
  if (!digit && !(allow_minus && !plus && s.front() == '-')) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits "<rest>:<last>" at the last ":".
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view s) {
  auto at = s.rfind(':');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, at), s.substr(at + 1)};
}

std::string_view button_name(TrayActivity::Button b) {
  switch (b) {
    case TrayActivity::Button::left: return "left";
    case TrayActivity::Button::right: return "right";
    case TrayActivity::Button::middle: return "middle";
  }
  return "unknown";
}

std::string_view kind_name(TrayActivity::Kind k) {
  switch (k) {
    case TrayActivity::Kind::click: return "click";
    case TrayActivity::Kind::double_click: return "double click";
    case TrayActivity::Kind::enter: return "enter";
    case TrayActivity::Kind::move: return "move";
    case TrayActivity::Kind::leave: return "leave";
  }
  return "unknown";
}

}  // namespace

// The split is at the last colon, so the machine id may contain colons: "session-tray:a:b:7" gives
// machine "a:b" and icon 7. An empty machine id is accepted, an empty icon number is not.
std::optional<SessionTrayId> parse_session_tray_id(std::string_view id) {
  if (!id.starts_with(kTrayPrefix)) return std::nullopt;
  auto parts = split_last(id.substr(kTrayPrefix.size()));
  if (!parts) return std::nullopt;
  auto icon = parse_decimal<std::uint64_t>(parts->second, false);
  if (!icon) return std::nullopt;
  return SessionTrayId{std::string(parts->first), *icon};
}

// Peels the numbers off from the right: "session-tray-menu:m1:7:-2" splits into "m1:7" and item
// -2, then into machine "m1" and icon 7. The item alone may be negative.
std::optional<SessionTrayMenuId> parse_session_tray_menu_id(std::string_view id) {
  if (!id.starts_with(kMenuPrefix)) return std::nullopt;
  auto outer = split_last(id.substr(kMenuPrefix.size()));
  if (!outer) return std::nullopt;
  auto item = parse_decimal<std::int32_t>(outer->second, true);
  auto inner = split_last(outer->first);
  if (!item || !inner) return std::nullopt;
  auto icon = parse_decimal<std::uint64_t>(inner->second, false);
  if (!icon) return std::nullopt;
  return SessionTrayMenuId{std::string(inner->first), *icon, *item};
}

// Gives the icon's own rectangle when the click lies in it, edges included, and otherwise one
// pixel at the click. An icon at 10,20 of 16x16 gives 10,20,26,36 for a click at 15,25, but a
// click at 50,25 gives 50,25,51,26.
Anchor tray_anchor_rect(const TrayActivity& e) {
  std::int32_t left = round32(e.icon_x);
  std::int32_t top = round32(e.icon_y);
  std::int32_t right = clamp32(std::int64_t{left} + e.icon_width);
  std::int32_t bottom = clamp32(std::int64_t{top} + e.icon_height);
  std::int32_t x = round32(e.x);
  std::int32_t y = round32(e.y);
  if (e.icon_width > 0 && e.icon_height > 0 && left <= x && x <= right && top <= y && y <= bottom) {
    return {left, top, right, bottom};
  }
  return {x, y, clamp32(std::int64_t{x} + 1), clamp32(std::int64_t{y} + 1)};
}

::marquen::norla::virtualdesktop::v1::Rectangle session_tray_rect(
    const TrayActivity& e, const std::vector<platform::window::Monitor>& monitors) {
  double origin_x = 0;
  double origin_y = 0;
  double scale = 1;
  if (!monitors.empty()) {
    origin_x = std::numeric_limits<double>::max();
    origin_y = std::numeric_limits<double>::max();
    for (const auto& m : monitors) {
      origin_x = std::min<double>(origin_x, m.bounds.x);
      origin_y = std::min<double>(origin_y, m.bounds.y);
      // A zero, negative or non-finite scale is skipped, which keeps the divisions below defined.
      if (m.primary && m.scale > 0 && std::isfinite(m.scale)) scale = m.scale;
    }
  }
  // Edges are rounded first and the size is taken between them, so left plus width meets the
  // rounded right edge. With origin -1920, scale 1.5 and an icon at 100 of width 24, left is 2020
  // / 1.5, rounded to 1347, right is 2044 / 1.5, rounded to 1363, and the width is 16.
  std::int32_t left = round32((e.icon_x - origin_x) / scale);
  std::int32_t top = round32((e.icon_y - origin_y) / scale);
  std::int32_t right = round32((e.icon_x + e.icon_width - origin_x) / scale);
  std::int32_t bottom = round32((e.icon_y + e.icon_height - origin_y) / scale);
  // Subtracts in 64 bits, as two 32-bit edges can lie further apart than 32 signed bits hold, and
  // gives at least 1 for an icon that scales down to nothing.
  auto extent = [](std::int32_t from, std::int32_t to) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{to} - from, 1));
  };
  return {left, top, extent(left, right), extent(top, bottom)};
}

void TrayEvents::window_deactivated(const app_event::WindowDeactivated& e) {
  // Without a tray nothing could bring a hidden panel back.
  if (!panel_.tray_shown()) return;
  if (panel_.panel() && panel_.panel()->native_handle() == e.handle) panel_.hide();
}

void TrayEvents::tray_activity(platform::ActiveEventLoop& loop, const TrayActivity& e) {
  // Acting on the release alone makes a press and its release count once.
  if (e.kind != TrayActivity::Kind::click || e.state != TrayActivity::ButtonState::up) {
    base::log::trace(kTarget, "a tray event",
                     {{"kind", kind_name(e.kind)},
                      {"button", button_name(e.button)},
                      {"state", e.state == TrayActivity::ButtonState::up ? "up" : "down"},
                      {"icon_id", e.icon_id}});
    return;
  }
  if (auto id = parse_session_tray_id(e.icon_id)) {
    session_icon_clicked(loop, *id, e);
    return;
  }
  if (e.button != TrayActivity::Button::left) return;
  Anchor anchor = tray_anchor_rect(e);
  base::log::debug(kTarget, "the tray icon was clicked",
                   {{"rect", std::to_string(e.icon_x) + "," + std::to_string(e.icon_y) + " " +
                                 std::to_string(e.icon_width) + "x" + std::to_string(e.icon_height)},
                    {"position", std::to_string(e.x) + "," + std::to_string(e.y)}});
  panel_.toggle(loop, anchor);
}

void TrayEvents::session_icon_clicked(platform::ActiveEventLoop& loop, const SessionTrayId& id,
                                      const TrayActivity& e) {
  if (!sessions_.has_trays(id.machine_id)) return;
  auto icon = sessions_.tray_icon(id.machine_id, id.icon_id);
  if (!icon) return;
  std::int32_t button = e.button == TrayActivity::Button::left ? 1 : e.button == TrayActivity::Button::right ? 3 : 2;
  desktop::session::TrayRequest request = desktop::session::tray_request::ReadMenu{id.icon_id};
  // The right button asks for the menu, the left one if the icon says so. An icon without a menu
  // gets a Click in either case, which replaces the ReadMenu set above.
  bool wants_menu = (button == 1 && icon->menu_on_left_click) || button == 3;
  if (wants_menu && icon->has_menu) {
    sessions_.set_open_tray_menu(id.machine_id, id.icon_id);
  } else {
    auto desktop = loop.desktop();
    std::vector<platform::window::Monitor> monitors;
    // If the desktop cannot be had the list stays empty and the click is still sent, with
    // unshifted and unscaled coordinates.
    if (desktop) monitors = (*desktop)->monitors();
    request = desktop::session::tray_request::Click{id.icon_id, session_tray_rect(e, monitors), button};
  }
  base::log::debug(kSessionTrayTarget, "a tray icon of a session was clicked",
                   {{"tray_icon_id", id.icon_id},
                    {"button", button},
                    {"request", std::holds_alternative<desktop::session::tray_request::ReadMenu>(request)
                                    ? "open-menu"
                                    : "click"}});
  sessions_.send_tray_request(id.machine_id, std::move(request));
}

void TrayEvents::menu_chosen(platform::ActiveEventLoop& loop, const app_event::MenuChosen& e) {
  // A session's menu id ends here even when its machine has no trays left, so it goes no further
  // to the application's own commands below.
  if (auto item = parse_session_tray_menu_id(e.id)) {
    if (sessions_.has_trays(item->machine_id)) {
      sessions_.send_tray_request(item->machine_id,
                                  desktop::session::tray_request::Choose{item->icon_id, item->item_id});
    }
    return;
  }
  if (e.id == "open") {
    panel_.reveal(loop);
  } else if (e.id == "check-update") {
    send_command(commands_, controller::command::CheckUpdate{});
    panel_.reveal(loop);
  } else if (e.id == "quit") {
    send_command(commands_, controller::command::Quit{});
    loop.exit();
  }
}

void TrayEvents::source_opened(app_event::NotificationSourceOpened e) {
  if (!sessions_.is_current(e.machine_id, e.key)) return;
  notifications_.create(e.machine_id, std::move(e.session_id), std::move(e.machine_name), std::move(e.host_events));
}

void TrayEvents::posted(app_event::NotificationPosted e) {
  if (!sessions_.is_current(e.machine_id, e.key) || !e.notification) return;
  notifications_.post(e.machine_id, std::move(e.notification));
}

void TrayEvents::withdrawn(const app_event::NotificationWithdrawn& e) {
  if (!sessions_.is_current(e.machine_id, e.key)) return;
  notifications_.take(e.machine_id, e.notification_id);
}

void TrayEvents::source_closed(const app_event::NotificationSourceClosed& e) {
  // remove() takes the machine id alone, so without this check a late close from an old session
  // would take away the current one's source.
  if (!sessions_.is_current(e.machine_id, e.key)) return;
  notifications_.remove(e.machine_id);
}

void TrayEvents::native_notification(platform::ActiveEventLoop& loop, const app_event::NativeNotification& e) {
  // The panel may be missing; the service is then given false and handle 0.
  PageWindow* panel = panel_.panel();
  if (notifications_.show_native(e.event, panel != nullptr, panel ? panel->native_handle() : 0)) panel_.reveal(loop);
}

}  // namespace app::loop
