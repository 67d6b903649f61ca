/*
 * Mirrors the tray icons of remote sessions as local tray icons and turns local clicks into
 * events. Updates enter through apply, which hands icon records to apply_icon and menu answers to
 * apply_menu; an icon is opened on its first record, and later records refresh its picture and
 * tooltip. What the tray last accepted is remembered per icon, so an unchanged picture or tooltip
 * is not sent again. A menu is applied only if it answers the request in pending_menu_, so
 * set_pending_menu must come before the answer. The event sink shares just the locked menu id
 * table with the main thread.
 */
#include "app/shell/session_trays.h"

#include <algorithm>
#include <cmath>

#include "app/shell/tray_icon.h"
#include "base/log.h"
#include "base/utf8.h"
#include "desktop/session/draw/image_decoders.h"
#include "norla/proto/tray/tray_icon.h"

namespace app::shell {
namespace {

namespace vd = ::marquen::norla::virtualdesktop::v1;
namespace tray_helpers = norla::proto::tray;
namespace ds = desktop::session;

constexpr const char* kLogTarget = "marquen_norla_desktop::session_tray";
// Passed to the decoders as their limit; a picture of the full size takes 1024 * 1024 * 4 bytes,
// or 4 MiB.
constexpr std::uint32_t kMaxTrayPictureSide = 1024;

std::string icon_identifier(const std::string& session_id, std::uint64_t tray_icon_id) {
  return std::string(kSessionTrayPrefix) + ":" + session_id + ":" + std::to_string(tray_icon_id);
}

// Session s1, icon 7 and item 12 give "session-tray-menu:s1:7:12". The item number is the remote
// one, not the local number that build_menu hands out.
std::string menu_item_identifier(const std::string& session_id, std::uint64_t tray_icon_id, std::int32_t item) {
  return std::string(kSessionTrayMenuPrefix) + ":" + session_id + ":" + std::to_string(tray_icon_id) + ":" +
         std::to_string(item);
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

// The over rule on straight alpha; a pixel whose new alpha is 0 stays.
void blend(std::uint8_t* dst, const std::uint8_t src[3], double a) {
  // dst is weighted by what src leaves uncovered: 200 at a = 0.5 over an opaque 100 gives 150 and
  // alpha 255. Over a transparent pixel b is 0 and the colour of src comes through unchanged. The
  // early return also avoids dividing by 0.
  const double b = dst[3] / 255.0;
  const double out = a + (1 - a) * b;
  if (out <= 0) return;
  for (int c = 0; c < 3; ++c) {
    const double v = (a * src[c] + (1 - a) * b * dst[c]) / out;
    dst[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
  }
  dst[3] = static_cast<std::uint8_t>(std::clamp(std::round(out * 255), 0.0, 255.0));
}

}  // namespace

// The result points into icon and must not outlive it. Given an unsized image, two of 16 × 16 and
// another unsized one, the second 16 × 16 is returned: the last image passes none of the tests
// against a sized best.
const vd::Image* choose_tray_image(const vd::Icon* icon) {
  if (!icon) return nullptr;
  const vd::Image* best = nullptr;
  // Reads size unchecked, so it is called only once both images are known to have one. The product
  // is taken in 64 bits.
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
  // Made valid UTF-8 before the cut, so that stepping by sequence length lands between characters.
  // The limit includes the label: one of 10 characters takes 13 with its brackets and space and
  // leaves 107 for the text.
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
  // Halves round down and the offset is taken from the far edge, so a base 33 wide gets w = 16 and
  // x0 = 17, flush with the right side.
  const std::uint32_t w = base.width / 2, h = base.height / 2;
  const std::uint32_t x0 = base.width - w, y0 = base.height - h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Picks one source pixel without smoothing: for an overlay 64 wide and w = 16, x = 15 reads
      // column 60. As x < w, sx stays below overlay.width.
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
  // A 32 × 32 image gives r = 5.33 and the centre (26.17, 5.83); below 12 pixels the radius stays
  // at 2. The extra half pixel in the centre leaves room for the soft rim at the top and right
  // edges.
  const double r = std::max(std::min(image.width, image.height) / 6.0, 2.0);
  const double cx = image.width - r - 0.5, cy = r + 0.5;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Measured from the pixel's centre, coverage falls from 1 at r - 0.5 to 0 at r + 0.5, which
      // smooths the rim.
      const double coverage = std::clamp(r + 0.5 - d, 0.0, 1.0);
      const int alpha = static_cast<int>(coverage * 255);
      if (alpha == 0) continue;
      blend(&image.rgba[(std::size_t{y} * image.width + x) * 4], kIndigo, alpha / 255.0);
    }
  }
}

base::Result<RgbaImage, std::string> decode_tray_picture(const vd::Image& image) {
  const auto bytes = image.data.span();
  const auto limits = desktop::session::at_most_side(kMaxTrayPictureSide);
  // The leading bytes choose the decoder, and each length test comes first so that the indexing
  // stays in range. The empty error is only a starting value: each branch replaces it or returns.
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

void SessionTrays::add_session(std::string session_id, SendRequest requests) {
  Session s;
  s.requests = std::move(requests);
  // An answer still due to the earlier run must not be shown in the new one. This compares
  // session_id, so it has to come before the move below.
  if (pending_menu_ && pending_menu_->first == session_id) pending_menu_.reset();
  sessions_.insert_or_assign(std::move(session_id), std::move(s));
}

void SessionTrays::remove_session(const std::string& session_id) {
  if (pending_menu_ && pending_menu_->first == session_id) pending_menu_.reset();
  sessions_.erase(session_id);
}

void SessionTrays::set_labels(const std::map<std::string, std::string, std::less<>>& labels) {
  for (auto& [id, session] : sessions_) {
    auto it = labels.find(id);
    // A session missing from labels loses its label; labels of unknown sessions are ignored.
    session.label = it == labels.end() ? std::nullopt : std::optional<std::string>(it->second);
    for (auto& [_, icon] : session.icons) update_tooltip(icon, session.label);
  }
}

const SessionTrays::Session* SessionTrays::find(std::string_view session_id) const {
  // The map's hash takes only std::string, so the key is copied for the lookup. The pointer
  // returned holds until that session is erased.
  auto it = sessions_.find(std::string(session_id));
  return it == sessions_.end() ? nullptr : &it->second;
}

// Points at the stored record: the next record for this icon overwrites it in place, and removing
// the icon or its session leaves the pointer dangling.
const trayv1::TrayIcon* SessionTrays::icon(std::string_view session_id, std::uint64_t tray_icon_id) const {
  const Session* session = find(session_id);
  if (!session) return nullptr;
  auto it = session->icons.find(tray_icon_id);
  return it == session->icons.end() ? nullptr : &it->second.remote;
}

bool SessionTrays::send(std::string_view session_id, ds::TrayRequest request) {
  const Session* session = find(session_id);
  // A session added with an empty SendRequest also gives false.
  if (!session || !session->requests) return false;
  session->requests(std::move(request));
  return true;
}

std::size_t SessionTrays::icon_count(const std::string& session_id) const {
  const Session* session = find(session_id);
  return session ? session->icons.size() : 0;
}

void SessionTrays::update_tooltip(LocalIcon& icon, const std::optional<std::string>& label) {
  std::string text = session_tray_tooltip(icon.remote, label);
  // A new icon has no recorded tooltip, which equals no text, so its first call always reaches the
  // tray.
  if (text == icon.tooltip) return;
  // Kept only once shown: a refused text is tried again with the next change.
  if (icon.tray->set_tooltip(text)) icon.tooltip = std::move(text);
}

void SessionTrays::update_image(LocalIcon& icon) {
  const auto& remote = icon.remote;
  const vd::Icon* shown = tray_helpers::shown_picture(remote);
  const vd::Image* base = choose_tray_image(shown);
  const vd::Image* overlay = choose_tray_image(remote.overlay_icon ? &*remote.overlay_icon : nullptr);
  // The identity holds its own Image values, because remote is overwritten by the next record.
  // Comparing contents spares the decoding when a record changes only other fields, such as the
  // title.
  ImageIdentity identity;
  if (base) identity.base = *base;
  if (overlay) identity.overlay = *overlay;
  // The disc is drawn only where the remote side wants attention but gives no picture for it.
  identity.badge = remote.status == trayv1::TrayIconStatus::NeedsAttention && !remote.attention_icon;
  if (icon.image == identity) return;

  auto picture = base ? decode_tray_picture(*base) : base::make_unexpected(std::string("no picture"));
  std::vector<platform::tray::Pixmap> sizes;
  if (picture) {
    if (overlay) {
      // An overlay that does not decode is left out and the base is still shown. It remains part
      // of the identity, so once the tray took the picture it is not decoded again until something
      // changes.
      if (auto decoded = decode_tray_picture(*overlay)) draw_tray_overlay(*picture, *decoded);
    }
    if (identity.badge) draw_tray_badge(*picture);
    if (picture->rgba.size() != std::size_t{4} * picture->width * picture->height) {
      // The same pictures would fail the same way: not tried again until
      // they change.
      base::log::debug(kLogTarget, "a tray icon's image was not shown",
                       {{"error", "the picture's pixels do not match its size"}});
      icon.image = std::move(identity);
      return;
    }
    sizes.push_back(tray_pixmap(picture->rgba, picture->width, picture->height));
  }
  // Without a picture that decodes, the icon shows none. Recorded only once
  // the tray took it, so a refused change is tried again.
  auto set = icon.tray->set_icon(std::move(sizes));
  if (!set) {
    base::log::debug(kLogTarget, "a tray icon's image was not shown", {{"error", set.error()}});
    return;
  }
  icon.image = std::move(identity);
}

std::vector<platform::tray::MenuItem> SessionTrays::build_menu(const std::string& session_id, const Session& session,
                                                               std::uint64_t tray_icon_id,
                                                               const std::vector<trayv1::MenuItem>& items,
                                                               std::map<std::int32_t, std::string>& ids) const {
  // Numbers start at 1, as 0 is the root in dbusmenu, and run on through all levels because
  // convert shares next. With a label, the items A, hidden B and submenu C holding D give title 1,
  // separator 2, A 3, C 4 and D 5; only 3 and 5 enter ids.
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
            // Only items that can be chosen get an entry; the sink made in apply_icon drops a
            // click on any other number.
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
    // The label is plain text, unlike the remote item labels, so its underscores are escaped.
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

void SessionTrays::apply(const std::string& session_id, ds::TrayUpdate update) {
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return;
  Session& session = s->second;
  // update is owned here and visited as non-const, so its parts can be moved on to the handlers.
  std::visit(
      [&](auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, ds::tray_update::IconChanged>) {
          apply_icon(session_id, session, std::move(u.icon));
        } else if constexpr (std::is_same_v<U, ds::tray_update::IconRemoved>) {
          // Destroys the LocalIcon and with it the tray object it owns.
          session.icons.erase(u.tray_icon_id);
        } else if constexpr (std::is_same_v<U, ds::tray_update::MenuRead>) {
          apply_menu(session_id, session, std::move(u));
        } else {
          // Takes whatever else the variant holds, so a further alternative compiles here only if
          // it has error and tray_icon_id.
          base::log::info(kLogTarget, "the tray icon's application did not take it",
                          {{"error", u.error.text()}, {"tray_icon_id", u.tray_icon_id}});
        }
      },
      update);
}

void SessionTrays::apply_icon(const std::string& session_id, Session& session, trayv1::TrayIcon icon) {
  // Copied out because icon is moved from before the id is last used.
  const std::uint64_t id = icon.tray_icon_id;
  if (auto it = session.icons.find(id); it != session.icons.end()) {
    it->second.remote = std::move(icon);
    update_image(it->second);
    update_tooltip(it->second, session.label);
    return;
  }
  const std::string identifier = icon_identifier(session_id, id);
  auto menu_ids = std::make_shared<MenuIds>();
  // The sink runs on the bus thread while this object belongs to the main thread, so it captures
  // copies and not this. Sharing menu_ids keeps the table alive as long as the sink, even after
  // the LocalIcon is gone.
  auto sink = [events = events_, identifier, menu_ids](platform::tray::Event e) {
    if (!events) return;
    if (const auto* a = std::get_if<platform::tray::Activated>(&e)) {
      events(session_tray_event::Clicked{identifier, a->button, a->x, a->y});
      return;
    }
    // The desktop opening the exported menu asks for the remote menu as a
    // context click would; the menu follows once it was read.
    if (std::holds_alternative<platform::tray::MenuOpening>(e)) {
      events(session_tray_event::Clicked{identifier, platform::tray::Button::context, 0, 0});
      return;
    }
    // Whether a tray shows a session's icon changes nothing here.
    if (std::holds_alternative<platform::tray::TrayPresence>(e)) return;
    std::string item;
    {
      // Held just for the lookup: events runs after the lock is released, so a slow handler cannot
      // hold up apply_menu on the main thread.
      std::lock_guard lock(menu_ids->mu);
      // std::get throws on any other alternative, so a new kind of event has to be handled above
      // this point.
      auto found = menu_ids->ids.find(std::get<platform::tray::MenuClicked>(e).id);
      if (found == menu_ids->ids.end()) return;
      item = found->second;
    }
    events(session_tray_event::Chosen{std::move(item)});
  };
  auto tray = open_(identifier, session_tray_tooltip(icon, session.label), std::move(sink));
  // Nothing is stored on failure, so the next record for this icon tries to open it again.
  if (!tray) {
    base::log::info(kLogTarget, "a tray icon of the session was not shown", {{"error", tray.error()}});
    return;
  }
  LocalIcon local;
  local.tray = std::move(*tray);
  local.remote = std::move(icon);
  local.menu_ids = std::move(menu_ids);
  // Nothing is recorded in local yet, so the picture step reaches the new tray even when there is
  // no picture to show.
  update_image(local);
  update_tooltip(local, session.label);
  session.icons.emplace(id, std::move(local));
}

void SessionTrays::apply_menu(const std::string& session_id, Session& session, ds::tray_update::MenuRead menu) {
  // An empty pending_menu_ equals no pair, so an answer nobody waits for ends here, as does one
  // for another icon or session.
  if (pending_menu_ != std::pair{session_id, menu.tray_icon_id}) return;
  // Cleared before the result is looked at: a failed read uses up the request too.
  pending_menu_.reset();
  if (!menu.menu) {
    base::log::info(kLogTarget, "the tray icon's menu was not read",
                    {{"error", menu.menu.error().text()}, {"tray_icon_id", menu.tray_icon_id}});
    return;
  }
  auto it = session.icons.find(menu.tray_icon_id);
  // The icon may have been removed while its menu was being read.
  if (it == session.icons.end()) return;
  // The desktop shows an icon's menu from the icon itself.
  std::map<std::int32_t, std::string> ids;
  auto items = build_menu(session_id, session, menu.tray_icon_id, menu.menu->children, ids);
  auto set = it->second.tray->set_menu(std::move(items));
  if (!set) {
    base::log::info(kLogTarget, "the tray icon's menu was not shown",
                    {{"error", set.error()}, {"tray_icon_id", menu.tray_icon_id}});
    return;
  }
  // Replaced only after the tray took the menu; a refused one leaves the earlier table in place.
  // The lock keeps the sink on the bus thread from reading the map while it changes.
  std::lock_guard lock(it->second.menu_ids->mu);
  it->second.menu_ids->ids = std::move(ids);
}

}  // namespace app::shell
