#include "app/shell/session_trays.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/shell/tray_icon.h"
#include "base/log.h"
#include "base/utf8.h"
#include "desktop/session/draw/image_decoders.h"

namespace app::shell {
namespace {

namespace vd = ::marquen::norla::virtualdesktop::v1;
namespace tray_helpers = norla::proto::tray;
using tray_helpers::LocalButton;

constexpr const char* kLogTarget = "marquen_norla_desktop::session_tray";
constexpr std::uint64_t kMaxTrayPictureBytes = std::uint64_t{1024} * 1024 * 4;

std::string icon_identifier(const std::string& session_id, std::uint64_t tray_icon_id) {
  return std::string(kSessionTrayPrefix) + ":" + session_id + ":" + std::to_string(tray_icon_id);
}

std::string menu_item_identifier(const std::string& session_id, std::uint64_t tray_icon_id, std::int32_t item) {
  return std::string(kSessionTrayMenuPrefix) + ":" + session_id + ":" + std::to_string(tray_icon_id) + ":" +
         std::to_string(item);
}

template <typename T>
std::optional<T> parse_number(std::string_view text, bool plus_allowed) {
  if (plus_allowed && !text.empty() && text[0] == '+') text.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "session-tray:" session ":" id, the session id possibly holding colons.
std::optional<std::pair<std::string, std::uint64_t>> parse_icon_identifier(std::string_view id) {
  const std::string prefix = std::string(kSessionTrayPrefix) + ":";
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = id.substr(prefix.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = parse_number<std::uint64_t>(rest.substr(colon + 1), true);
  if (!number) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), *number};
}

// dbusmenu reads "_" as the access-key marker: a plain text doubles it.
std::string plain_menu_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

std::int32_t round_clamped(double v) {
  v = std::round(v);
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// The over rule on straight alpha; a pixel whose new alpha is 0 stays.
void blend(std::uint8_t* dst, const std::uint8_t src[3], double a) {
  const double b = dst[3] / 255.0;
  const double out = a + (1 - a) * b;
  if (out <= 0) return;
  for (int c = 0; c < 3; ++c) {
    const double v = (a * src[c] + (1 - a) * b * dst[c]) / out;
    dst[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
  }
  dst[3] = static_cast<std::uint8_t>(std::clamp(std::round(out * 255), 0.0, 255.0));
}

const char* button_name(LocalButton b) {
  switch (b) {
    case LocalButton::Left:
      return "left";
    case LocalButton::Middle:
      return "middle";
    case LocalButton::Right:
      return "right";
  }
  return "left";
}

}  // namespace

const vd::Image* choose_tray_image(const vd::Icon* icon) {
  if (!icon) return nullptr;
  const vd::Image* best = nullptr;
  auto area = [](const vd::Image& i) { return std::uint64_t{i.size->width} * i.size->height; };
  for (const auto& image : icon->images) {
    if (image.data.size() == 0) continue;
    if (!best) {
      best = &image;
    } else if (image.size && (!best->size || area(image) >= area(*best))) {
      best = &image;
    } else if (!image.size && !best->size) {
      best = &image;
    }
  }
  return best;
}

std::string session_tray_tooltip(const trayv1::TrayIcon& icon, const std::optional<std::string>& label) {
  std::string text;
  if (icon.tooltip && !icon.tooltip->title.empty()) {
    text = icon.tooltip->title;
  } else if (!icon.title.empty()) {
    text = icon.title;
  } else if (!icon.item_id.empty()) {
    text = icon.item_id;
  } else {
    text = "托盘图标";
  }
  if (label) text = "[" + *label + "] " + text;
  text = base::to_utf8_lossy(text);
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < kTrayTooltipLimit; ++chars) {
    i += base::utf8_sequence_length(text, i);
  }
  text.resize(i);
  return text;
}

void draw_tray_overlay(RgbaImage& base, const RgbaImage& overlay) {
  if (base.width < 2 || base.height < 2 || overlay.width == 0 || overlay.height == 0) return;
  const std::uint32_t w = base.width / 2, h = base.height / 2;
  const std::uint32_t x0 = base.width - w, y0 = base.height - h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * overlay.width / w);
      const std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * overlay.height / h);
      const std::uint8_t* src = &overlay.rgba[(std::size_t{sy} * overlay.width + sx) * 4];
      std::uint8_t* dst = &base.rgba[(std::size_t{y0 + y} * base.width + x0 + x) * 4];
      blend(dst, src, src[3] / 255.0);
    }
  }
}

void draw_tray_badge(RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return;
  static constexpr std::uint8_t kIndigo[3] = {79, 70, 229};
  const double r = std::max(std::min(image.width, image.height) / 6.0, 2.0);
  const double cx = image.width - r - 0.5, cy = r + 0.5;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      const double coverage = std::clamp(r + 0.5 - d, 0.0, 1.0);
      const int alpha = static_cast<int>(coverage * 255);
      if (alpha == 0) continue;
      blend(&image.rgba[(std::size_t{y} * image.width + x) * 4], kIndigo, alpha / 255.0);
    }
  }
}

base::Result<RgbaImage, std::string> decode_tray_picture(const vd::Image& image) {
  const auto bytes = image.data.span();
  desktop::session::ImageLimits limits;
  limits.max_output_bytes = kMaxTrayPictureBytes;
  base::Result<desktop::session::DecodedImage, std::string> decoded = base::make_unexpected(std::string());
  if (bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G') {
    decoded = desktop::session::decode_png(bytes, limits);
  } else if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    decoded = desktop::session::decode_jpeg(bytes, limits);
  } else if (bytes.size() >= 12 && std::equal(bytes.begin(), bytes.begin() + 4, "RIFF") &&
             std::equal(bytes.begin() + 8, bytes.begin() + 12, "WEBP")) {
    decoded = desktop::session::decode_webp(bytes, limits);
  } else {
    return base::make_unexpected(std::string("the tray picture is of an unknown kind"));
  }
  if (!decoded) return base::make_unexpected(decoded.error());
  RgbaImage out{decoded->width, decoded->height, {}};
  out.rgba.assign(decoded->rgba.data(), decoded->rgba.data() + decoded->rgba.size());
  return out;
}

void SessionTrays::add_session(std::string session_id, SendTrayRequest requests) {
  Session s;
  s.requests = std::move(requests);
  sessions_.insert_or_assign(std::move(session_id), std::move(s));
}

void SessionTrays::remove_session(const std::string& session_id) { sessions_.erase(session_id); }

std::vector<std::string> SessionTrays::session_ids() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : sessions_) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

void SessionTrays::set_labels(const std::map<std::string, std::optional<std::string>>& labels) {
  for (auto& [id, session] : sessions_) {
    auto it = labels.find(id);
    session.label = it == labels.end() ? std::nullopt : it->second;
    for (auto& [_, icon] : session.icons) update_tooltip(icon, session.label);
  }
}

std::size_t SessionTrays::icon_count(const std::string& session_id) const {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.icons.size();
}

void SessionTrays::update_tooltip(LocalIcon& icon, const std::optional<std::string>& label) {
  std::string text = session_tray_tooltip(icon.remote, label);
  if (text == icon.tooltip) return;
  icon.tooltip = text;
  (void)icon.tray->set_tooltip(std::move(text));
}

void SessionTrays::update_image(LocalIcon& icon) {
  const auto& remote = icon.remote;
  const vd::Icon* shown = tray_helpers::shown_picture(remote);
  const vd::Image* base = choose_tray_image(shown);
  const vd::Image* overlay = choose_tray_image(remote.overlay_icon ? &*remote.overlay_icon : nullptr);
  ImageIdentity identity;
  if (base) identity.base = *base;
  if (overlay) identity.overlay = *overlay;
  identity.badge = remote.status == trayv1::TrayIconStatus::NeedsAttention && !remote.attention_icon;
  if (icon.image == identity) return;
  icon.image = identity;

  auto picture = base ? decode_tray_picture(*base) : base::make_unexpected(std::string("no picture"));
  if (!picture) {
    (void)icon.tray->set_icon({});
    return;
  }
  if (overlay) {
    if (auto decoded = decode_tray_picture(*overlay)) draw_tray_overlay(*picture, *decoded);
  }
  if (identity.badge) draw_tray_badge(*picture);
  if (picture->rgba.size() != std::size_t{4} * picture->width * picture->height) {
    base::log::debug(kLogTarget, "a tray icon's image was not shown",
                     {{"error", "the picture's pixels do not match its size"}});
    return;
  }
  auto set = icon.tray->set_icon({tray_pixmap(picture->rgba, picture->width, picture->height)});
  if (!set) base::log::debug(kLogTarget, "a tray icon's image was not shown", {{"error", set.error()}});
}

std::vector<platform::tray::MenuItem> SessionTrays::build_menu(const std::string& session_id, const Session& session,
                                                               std::uint64_t tray_icon_id,
                                                               const std::vector<trayv1::MenuItem>& items,
                                                               std::map<std::int32_t, std::string>& ids) const {
  std::int32_t next = 1;
  std::function<std::vector<platform::tray::MenuItem>(const std::vector<trayv1::MenuItem>&)> convert =
      [&](const std::vector<trayv1::MenuItem>& remote) {
        std::vector<platform::tray::MenuItem> out;
        for (const auto& item : remote) {
          if (!item.visible) continue;
          platform::tray::MenuItem local;
          local.id = next++;
          if (tray_helpers::is_separator(item)) {
            local.separator = true;
            out.push_back(std::move(local));
            continue;
          }
          // The remote label's "_" access keys are the local menu's own form.
          local.label = item.label;
          local.enabled = item.enabled;
          if (item.has_submenu) {
            local.children = convert(item.children);
          } else {
            ids[local.id] = menu_item_identifier(session_id, tray_icon_id, item.menu_item_id);
            if (tray_helpers::is_toggle(item)) {
              local.checkable = true;
              local.checked = tray_helpers::toggle_on(item);
            }
          }
          out.push_back(std::move(local));
        }
        return out;
      };
  std::vector<platform::tray::MenuItem> menu;
  if (session.label) {
    platform::tray::MenuItem title;
    title.id = next++;
    title.label = plain_menu_text(*session.label);
    title.enabled = false;
    menu.push_back(std::move(title));
    platform::tray::MenuItem separator;
    separator.id = next++;
    separator.separator = true;
    menu.push_back(std::move(separator));
  }
  for (auto& item : convert(items)) menu.push_back(std::move(item));
  return menu;
}

void SessionTrays::apply(const std::string& session_id, SessionTrayUpdate update) {
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return;
  Session& session = s->second;

  if (auto* icon_update = std::get_if<session_tray_update::Icon>(&update)) {
    const std::uint64_t id = icon_update->icon.tray_icon_id;
    if (auto it = session.icons.find(id); it != session.icons.end()) {
      it->second.remote = std::move(icon_update->icon);
      update_image(it->second);
      update_tooltip(it->second, session.label);
      return;
    }
    const std::string identifier = icon_identifier(session_id, id);
    auto tray = open_(identifier, session_tray_tooltip(icon_update->icon, session.label),
                      [events = events_, identifier](platform::tray::Event e) {
                        events(LocalTrayEvent{identifier, e});
                      });
    if (!tray) {
      base::log::info(kLogTarget, "a tray icon of the session was not shown", {{"error", tray.error()}});
      return;
    }
    LocalIcon local;
    local.tray = std::move(*tray);
    local.remote = std::move(icon_update->icon);
    update_image(local);
    update_tooltip(local, session.label);
    session.icons.emplace(id, std::move(local));
  } else if (const auto* removed = std::get_if<session_tray_update::Removed>(&update)) {
    session.icons.erase(removed->tray_icon_id);
  } else if (auto* menu = std::get_if<session_tray_update::Menu>(&update)) {
    if (pending_menu_ != std::pair{session_id, menu->tray_icon_id}) return;
    pending_menu_.reset();
    if (!menu->layout) {
      base::log::info(kLogTarget, "the tray icon's menu was not read",
                      {{"error", menu->layout.error()}, {"tray_icon_id", menu->tray_icon_id}});
      return;
    }
    auto it = session.icons.find(menu->tray_icon_id);
    if (it == session.icons.end()) return;
    // The desktop shows an icon's menu from the icon itself.
    std::map<std::int32_t, std::string> ids;
    auto items = build_menu(session_id, session, menu->tray_icon_id, *menu->layout, ids);
    if (it->second.tray->set_menu(std::move(items))) it->second.menu_ids = std::move(ids);
  } else {
    const auto& failed = std::get<session_tray_update::RequestFailed>(update);
    base::log::info(kLogTarget, "the tray icon's application did not take it",
                    {{"error", failed.error}, {"tray_icon_id", failed.tray_icon_id}});
  }
}

bool SessionTrays::click(std::string_view icon, LocalButton button, PhysicalRect rect, const MonitorLayout& monitors) {
  auto parsed = parse_icon_identifier(icon);
  if (!parsed) return false;
  auto s = sessions_.find(parsed->first);
  if (s == sessions_.end()) return true;
  auto i = s->second.icons.find(parsed->second);
  if (i == s->second.icons.end()) return true;

  const double scale = monitors.scale > 0 ? monitors.scale : 1;
  const std::int32_t x = round_clamped((static_cast<double>(rect.x) - monitors.origin_x) / scale);
  const std::int32_t y = round_clamped((static_cast<double>(rect.y) - monitors.origin_y) / scale);
  const std::int32_t right = round_clamped((static_cast<double>(rect.x) + rect.width - monitors.origin_x) / scale);
  const std::int32_t bottom = round_clamped((static_cast<double>(rect.y) + rect.height - monitors.origin_y) / scale);
  tray_helpers::LocalIconArea area{x, y, static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{right} - x, 1)),
                                   static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{bottom} - y, 1))};

  const std::uint64_t id = parsed->second;
  const bool open_menu = tray_helpers::opens_menu(i->second.remote, button);
  if (open_menu) {
    pending_menu_ = std::pair{parsed->first, id};
    s->second.requests(tray_helpers::menu_request(id));
  } else {
    s->second.requests(tray_helpers::click_request(id, button, area));
  }
  base::log::debug(kLogTarget, "a tray icon of a session was clicked",
                   {{"tray_icon_id", id}, {"button", button_name(button)}, {"request", open_menu ? "menu" : "click"}});
  return true;
}

bool SessionTrays::choose_menu_item(std::string_view item) {
  const std::string prefix = std::string(kSessionTrayMenuPrefix) + ":";
  if (item.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = item.substr(prefix.size());
  const std::size_t last = rest.rfind(':');
  if (last == std::string_view::npos || last == 0) return false;
  const std::size_t middle = rest.rfind(':', last - 1);
  if (middle == std::string_view::npos) return false;
  auto icon = parse_number<std::uint64_t>(rest.substr(middle + 1, last - middle - 1), false);
  auto menu_item = parse_number<std::int32_t>(rest.substr(last + 1), false);
  if (!icon || !menu_item) return false;
  auto s = sessions_.find(std::string(rest.substr(0, middle)));
  if (s == sessions_.end()) return true;
  s->second.requests(tray_helpers::menu_event_request(*icon, *menu_item));
  return true;
}

void SessionTrays::on_local_event(const LocalTrayEvent& event, const MonitorLayout& monitors) {
  if (const auto* a = std::get_if<platform::tray::Activated>(&event.event)) {
    const LocalButton button = a->button == platform::tray::Button::primary  ? LocalButton::Left
                               : a->button == platform::tray::Button::middle ? LocalButton::Middle
                                                                             : LocalButton::Right;
    // The desktop names only the point clicked.
    (void)click(event.icon, button, PhysicalRect{a->x, a->y, 1, 1}, monitors);
    return;
  }
  const auto& chosen = std::get<platform::tray::MenuClicked>(event.event);
  auto parsed = parse_icon_identifier(event.icon);
  if (!parsed) return;
  auto s = sessions_.find(parsed->first);
  if (s == sessions_.end()) return;
  auto i = s->second.icons.find(parsed->second);
  if (i == s->second.icons.end()) return;
  auto id = i->second.menu_ids.find(chosen.id);
  if (id == i->second.menu_ids.end()) return;
  (void)choose_menu_item(id->second);
}

}  // namespace app::shell
