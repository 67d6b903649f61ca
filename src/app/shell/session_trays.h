#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "marquen/norla/virtualdesktop/tray/v1/tray.pb.h"
#include "platform/tray/tray.h"

// The tray icons of a remote session shown as local tray icons: same
// picture, a tooltip naming the machine, the remote menu as the local menu;
// clicks and menu choices go back to the remote application. Main thread
// only.
namespace app::shell {

namespace trayv1 = ::marquen::norla::virtualdesktop::tray::v1;

inline constexpr std::string_view kSessionTrayPrefix = "session-tray";
inline constexpr std::string_view kSessionTrayMenuPrefix = "session-tray-menu";
inline constexpr std::size_t kTrayTooltipLimit = 120;

// A local icon's event as the desktop reports it, on the bus thread: a
// click at a point, or the chosen item of its menu by the item's identifier
// ("session-tray-menu:" session id ":" tray icon id ":" menu item id).
namespace session_tray_event {
struct Clicked {
  std::string icon;  // "session-tray:" session id ":" tray icon id
  platform::tray::Button button = platform::tray::Button::primary;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Clicked&, const Clicked&) = default;
};
struct Chosen {
  std::string item;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};
}  // namespace session_tray_event
using SessionTrayEvent = std::variant<session_tray_event::Clicked, session_tray_event::Chosen>;

// The local tray's picture: straight RGBA.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// The image of a list to show: among those with data, the largest stated
// size; one with a size beats one without; on ties the later wins.
const ::marquen::norla::virtualdesktop::v1::Image* choose_tray_image(
    const ::marquen::norla::virtualdesktop::v1::Icon* icon);

// The remote tooltip's title, else the title, else the item id, else
// "托盘图标"; "[label] " before it with a label; cut to 120 characters.
std::string session_tray_tooltip(const trayv1::TrayIcon& icon, const std::optional<std::string>& label);

// Draws `overlay` scaled to half size into the bottom-right quarter of
// `base` (when base is at least 2 × 2), blending over.
void draw_tray_overlay(RgbaImage& base, const RgbaImage& overlay);
// The attention disc (indigo) in the top-right corner.
void draw_tray_badge(RgbaImage& image);

// Pictures from the remote side: PNG, JPEG or WebP, at most 1024 pixels a
// side.
base::Result<RgbaImage, std::string> decode_tray_picture(const ::marquen::norla::virtualdesktop::v1::Image& image);

// The mirrored icons of every running session, keyed by session. The
// event loop's tray handlers decide what a click asks for; this keeps the
// icons, the pending menu and each session's way to send its requests.
class SessionTrays {
 public:
  using OpenTray = std::function<base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string>(
      std::string id, std::string title, platform::tray::EventSink sink)>;
  // Called on the bus thread; may be empty (the events are dropped).
  using LocalEvents = std::function<void(SessionTrayEvent)>;
  using SendRequest = std::function<void(desktop::session::TrayRequest)>;

  SessionTrays(OpenTray open, LocalEvents events) : open_(std::move(open)), events_(std::move(events)) {}

  // A session run started: its entry, with no label and no icons, replacing
  // an earlier run's (whose icons go).
  void add_session(std::string session_id, SendRequest requests);
  // It ended: its local icons go with it.
  void remove_session(const std::string& session_id);
  // Each session's label (absent: none); tooltips follow.
  void set_labels(const std::map<std::string, std::string, std::less<>>& labels);

  // One update of a session; updates of unknown sessions are dropped.
  void apply(const std::string& session_id, desktop::session::TrayUpdate update);

  bool has_session(std::string_view session_id) const { return find(session_id) != nullptr; }
  // The last record received for a mirrored icon; null when unknown.
  const trayv1::TrayIcon* icon(std::string_view session_id, std::uint64_t tray_icon_id) const;
  // The menu asked for last; only its answer is shown.
  void set_pending_menu(std::string_view session_id, std::uint64_t tray_icon_id) {
    pending_menu_ = std::pair{std::string(session_id), tray_icon_id};
  }
  std::optional<std::pair<std::string, std::uint64_t>> pending_menu() const { return pending_menu_; }
  // Hands a request to the session; false (dropped) for an unknown one.
  bool send(std::string_view session_id, desktop::session::TrayRequest request);

  std::size_t icon_count(const std::string& session_id) const;

 private:
  struct ImageIdentity {
    std::optional<::marquen::norla::virtualdesktop::v1::Image> base;
    std::optional<::marquen::norla::virtualdesktop::v1::Image> overlay;
    bool badge = false;
    friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
  };
  // The local menu's item numbers to the session's item identifiers, read
  // on the bus thread when an item is chosen.
  struct MenuIds {
    std::mutex mu;
    std::map<std::int32_t, std::string> ids;
  };
  struct LocalIcon {
    std::unique_ptr<platform::tray::TrayIcon> tray;
    trayv1::TrayIcon remote;
    // What the local icon shows: set only once the tray took it.
    std::optional<std::string> tooltip;
    std::optional<ImageIdentity> image;
    std::shared_ptr<MenuIds> menu_ids;
  };
  struct Session {
    std::optional<std::string> label;
    SendRequest requests;
    std::map<std::uint64_t, LocalIcon> icons;
  };

  const Session* find(std::string_view session_id) const;
  void apply_icon(const std::string& session_id, Session& session, trayv1::TrayIcon icon);
  void apply_menu(const std::string& session_id, Session& session, desktop::session::tray_update::MenuRead menu);
  void update_image(LocalIcon& icon);
  void update_tooltip(LocalIcon& icon, const std::optional<std::string>& label);
  std::vector<platform::tray::MenuItem> build_menu(const std::string& session_id, const Session& session,
                                                   std::uint64_t tray_icon_id,
                                                   const std::vector<trayv1::MenuItem>& items,
                                                   std::map<std::int32_t, std::string>& ids) const;

  OpenTray open_;
  LocalEvents events_;
  std::optional<std::pair<std::string, std::uint64_t>> pending_menu_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace app::shell
