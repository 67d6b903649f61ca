#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "marquen/norla/virtualdesktop/tray/v1/tray.pb.h"
#include "norla/proto/tray/tray_icon.h"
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

// What a session's remote tray reports for `SessionTrays::apply`.
namespace session_tray_update {
struct Icon {
  trayv1::TrayIcon icon;  // new or changed
};
struct Removed {
  std::uint64_t tray_icon_id = 0;
};
// The answer to an open-menu request: the top-level items, or the error.
struct Menu {
  std::uint64_t tray_icon_id = 0;
  base::Result<std::vector<trayv1::MenuItem>, std::string> layout;
};
struct RequestFailed {
  std::uint64_t tray_icon_id = 0;
  std::string error;
};
}  // namespace session_tray_update
using SessionTrayUpdate = std::variant<session_tray_update::Icon, session_tray_update::Removed,
                                       session_tray_update::Menu, session_tray_update::RequestFailed>;

// What the client asks of a session's remote tray (the tray service's three
// calls); the session runs it and answers with `Menu` or `RequestFailed`.
using SessionTrayRequest =
    std::variant<trayv1::ClickTrayIconRequest, trayv1::GetTrayMenuRequest, trayv1::SendTrayMenuEventRequest>;
using SendTrayRequest = std::function<void(SessionTrayRequest)>;

// An event of one local icon, tagged with the icon's identifier; reported on
// the bus thread, handed to `SessionTrays::on_local_event` on the main thread.
struct LocalTrayEvent {
  std::string icon;  // "session-tray:" session id ":" tray icon id
  platform::tray::Event event;
};

// Where the local desktop starts (the smallest left and top over all
// monitors) and the primary monitor's scale, for turning physical pixels
// into the session's logical units.
struct MonitorLayout {
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  double scale = 1;
};

// A rectangle in physical pixels.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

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

class SessionTrays {
 public:
  using OpenTray = std::function<base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string>(
      std::string id, std::string title, platform::tray::EventSink sink)>;
  using LocalEvents = std::function<void(LocalTrayEvent)>;

  // `open` makes a local tray icon; `events` receives the local icons'
  // events on the bus thread.
  SessionTrays(OpenTray open, LocalEvents events) : open_(std::move(open)), events_(std::move(events)) {}

  // A seamless session started: its entry, with no label and no icons.
  void add_session(std::string session_id, SendTrayRequest requests);
  // It ended: its local icons go with it.
  void remove_session(const std::string& session_id);
  // The sessions' labels (see `refresh_session_labels`); tooltips follow.
  void set_labels(const std::map<std::string, std::optional<std::string>>& labels);
  std::vector<std::string> session_ids() const;

  // One update of a session; updates of unknown sessions are dropped.
  void apply(const std::string& session_id, SessionTrayUpdate update);

  // A click (on release) on a local icon, by its identifier. Returns false
  // when the identifier is not a session tray icon's.
  bool click(std::string_view icon, norla::proto::tray::LocalButton button, PhysicalRect rect,
             const MonitorLayout& monitors);
  // A choice in a local menu, by the item's identifier. False for
  // identifiers of other menus.
  bool choose_menu_item(std::string_view item);

  // A local icon's event: clicks become `click` with the point clicked,
  // menu choices `choose_menu_item`.
  void on_local_event(const LocalTrayEvent& event, const MonitorLayout& monitors);

  std::size_t icon_count(const std::string& session_id) const;
  std::optional<std::pair<std::string, std::uint64_t>> pending_menu() const { return pending_menu_; }

 private:
  struct ImageIdentity {
    std::optional<::marquen::norla::virtualdesktop::v1::Image> base;
    std::optional<::marquen::norla::virtualdesktop::v1::Image> overlay;
    bool badge = false;
    friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
  };
  struct LocalIcon {
    std::unique_ptr<platform::tray::TrayIcon> tray;
    trayv1::TrayIcon remote;
    std::string tooltip;
    std::optional<ImageIdentity> image;
    // The local menu's item numbers to the session's item identifiers.
    std::map<std::int32_t, std::string> menu_ids;
  };
  struct Session {
    std::optional<std::string> label;
    SendTrayRequest requests;
    std::map<std::uint64_t, LocalIcon> icons;
  };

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
