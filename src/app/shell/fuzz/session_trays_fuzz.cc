// A session's tray icons as the peer describes them, mirrored as local tray
// icons: records with pictures in every format the tray takes (whole, cut
// short or with bytes changed, their stated sizes true or not), overlays,
// attention pictures, menus and removals, for sessions that come and go.
// Nothing may crash or trip a sanitizer, and whatever the peer sends:
//   - a local picture holds 4 bytes for each of its pixels and at most 1024
//     pixels a side;
//   - a tooltip is UTF-8 of at most 120 characters;
//   - menu items have distinct, nonzero numbers, and choosing one names the
//     session, the icon and an item of that icon's menu.
//
// Input: records of an operation byte and its argument bytes.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/shell/session_trays.h"
#include "base/testing/fuzz_input.h"
#include "base/utf8.h"
#include "desktop/session/draw/testing/encode_images.h"
#include "platform/tray/fake_tray.h"

namespace {

namespace vd = ::marquen::norla::virtualdesktop::v1;
namespace ds = desktop::session;
using app::shell::SessionTrays;
using platform::tray::FakeTray;
namespace trayv1 = app::shell::trayv1;

using base::testing::FuzzInput;
using base::testing::fuzz_require;

std::string text(FuzzInput& in) { return in.text(in.byte() % 160); }

// Mostly small pictures, some at or past the tray's limit; long thin ones
// stay cheap to make (at most 1 Mpx).
vd::Image picture(FuzzInput& in) {
  auto p = desktop::session::testing::fuzz_picture(in, std::uint64_t{1} << 20);
  vd::Image image;
  image.data = base::Bytes::copy_from(p.bytes);
  const std::uint8_t sized = in.byte();
  if (sized & 1) image.size = vd::Size{sized & 2 ? p.width : in.u16(), sized & 4 ? p.height : in.u16()};
  return image;
}

std::optional<vd::Icon> icon(FuzzInput& in) {
  const std::uint8_t n = in.byte() % 4;
  if (n == 0) return std::nullopt;
  vd::Icon icon;
  for (std::uint8_t i = 1; i < n; ++i) icon.images.push_back(picture(in));
  return icon;
}

trayv1::MenuItem menu_item(FuzzInput& in, int depth) {
  trayv1::MenuItem item;
  const std::uint8_t flags = in.byte();
  item.menu_item_id = static_cast<std::int32_t>(static_cast<std::int8_t>(in.byte()));
  item.label = text(in);
  item.visible = !(flags & 1);
  item.enabled = flags & 2;
  item.type = trayv1::MenuItemType{(flags >> 2) & 3};
  item.toggle_type = trayv1::ToggleType{(flags >> 4) & 3};
  item.toggle_state = trayv1::ToggleState{in.byte() % 3};
  item.has_submenu = flags & 0x40;
  if (item.has_submenu && depth < 6) {
    for (std::uint8_t n = in.byte() % 4; n > 0; --n) item.children.push_back(menu_item(in, depth + 1));
  }
  return item;
}

class CheckedTray;
struct Shown {
  std::string id;
  CheckedTray* tray;
};

// What a local icon shows, checked as it is set. Listed in `shown` while
// it lives.
class CheckedTray final : public platform::tray::TrayIcon {
 public:
  CheckedTray(std::string id, platform::tray::EventSink sink, std::vector<Shown>& shown)
      : fake(std::move(sink)), shown_(shown) {
    shown_.push_back({std::move(id), this});
  }
  ~CheckedTray() override {
    std::erase_if(shown_, [this](const Shown& s) { return s.tray == this; });
  }
  base::Result<void, std::string> set_icon(std::vector<platform::tray::Pixmap> sizes) override {
    for (const auto& p : sizes) {
      fuzz_require(p.width > 0 && p.height > 0 && p.width <= 1024 && p.height <= 1024);
      fuzz_require(p.argb.size() == std::size_t(p.width) * std::size_t(p.height) * 4);
    }
    return fake.set_icon(std::move(sizes));
  }
  base::Result<void, std::string> set_tooltip(std::string text) override {
    fuzz_require(base::is_utf8(text));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); i += base::utf8_sequence_length(text, i)) ++chars;
    fuzz_require(chars <= app::shell::kTrayTooltipLimit);
    return fake.set_tooltip(std::move(text));
  }
  base::Result<void, std::string> set_menu(std::vector<platform::tray::MenuItem> items) override {
    std::set<std::int32_t> ids;
    std::function<void(const std::vector<platform::tray::MenuItem>&)> walk = [&](const auto& level) {
      for (const auto& item : level) {
        fuzz_require(item.id != 0 && ids.insert(item.id).second);
        walk(item.children);
      }
    };
    walk(items);
    return fake.set_menu(std::move(items));
  }
  bool shown() const override { return fake.shown(); }
  FakeTray fake;

 private:
  std::vector<Shown>& shown_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::vector<app::shell::SessionTrayEvent> events;
  // Before the trays, so that it outlives every icon.
  std::vector<Shown> shown;
  SessionTrays trays(
      [&](std::string id, std::string, platform::tray::EventSink sink)
          -> base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
        return std::make_unique<CheckedTray>(std::move(id), std::move(sink), shown);
      },
      [&](app::shell::SessionTrayEvent e) { events.push_back(std::move(e)); });
  const std::string sessions[] = {"m1", "m2", "m:3"};
  // The menu items each icon's latest menu holds, by icon identifier.
  std::map<std::string, std::set<std::int32_t>> menus;
  auto collect = [&](const trayv1::MenuItem& root) {
    std::set<std::int32_t> ids;
    std::function<void(const trayv1::MenuItem&)> walk = [&](const trayv1::MenuItem& item) {
      for (const auto& child : item.children) {
        ids.insert(child.menu_item_id);
        walk(child);
      }
    };
    walk(root);
    return ids;
  };

  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const std::string& session = sessions[(op >> 4) % 3];
    const std::uint64_t icon_id = in.byte() % 4;
    switch (op % 8) {
      case 0:
        trays.add_session(session, [](ds::TrayRequest) {});
        break;
      case 1:
        trays.remove_session(session);
        break;
      case 2: {
        std::map<std::string, std::string, std::less<>> labels;
        if (in.byte() & 1) labels[session] = text(in);
        trays.set_labels(labels);
        break;
      }
      case 3: {
        trayv1::TrayIcon t;
        t.tray_icon_id = icon_id;
        const std::uint8_t which = in.byte();
        if (which & 1) t.title = text(in);
        if (which & 2) t.item_id = text(in);
        if (which & 4) t.tooltip = trayv1::Tooltip{.icon = std::nullopt, .title = text(in), .description = {}};
        t.status = trayv1::TrayIconStatus{(which >> 3) & 3};
        t.icon = icon(in);
        if (which & 0x20) t.overlay_icon = icon(in);
        if (which & 0x40) t.attention_icon = icon(in);
        trays.apply(session, ds::tray_update::IconChanged{std::move(t)});
        break;
      }
      case 4:
        trays.apply(session, ds::tray_update::IconRemoved{icon_id});
        break;
      case 5:
        trays.set_pending_menu(session, icon_id);
        break;
      case 6: {
        ds::tray_update::MenuRead read{.tray_icon_id = icon_id, .menu = menu_item(in, 0)};
        if (in.byte() & 1) read.menu = base::make_unexpected(virtualdesktop::rpc::RpcError::make({}, "", "gone"));
        const bool asked = trays.pending_menu() == std::pair{session, icon_id};
        if (asked && read.menu && trays.icon(session, icon_id)) {
          menus[std::string(app::shell::kSessionTrayPrefix) + ":" + session + ":" + std::to_string(icon_id)] =
              collect(*read.menu);
        }
        trays.apply(session, std::move(read));
        break;
      }
      default: {
        // The desktop reports a click or a choice on a local icon.
        if (shown.empty()) break;
        const Shown& s = shown[in.byte() % shown.size()];
        const std::uint8_t kind = in.byte();
        events.clear();
        if (kind % 3 == 0) {
          s.tray->fake.raise(platform::tray::Activated{1, 2, platform::tray::Button::primary});
        } else if (kind % 3 == 1) {
          s.tray->fake.raise(platform::tray::MenuOpening{});
        } else {
          s.tray->fake.raise(platform::tray::MenuClicked{static_cast<std::int8_t>(in.byte())});
        }
        for (const auto& e : events) {
          if (const auto* clicked = std::get_if<app::shell::session_tray_event::Clicked>(&e)) {
            fuzz_require(clicked->icon == s.id);
          } else {
            const auto& item = std::get<app::shell::session_tray_event::Chosen>(e).item;
            const std::string prefix = std::string(app::shell::kSessionTrayMenuPrefix) + s.id.substr(s.id.find(':'));
            fuzz_require(item.starts_with(prefix + ":"));
            const auto& ids = menus[s.id];
            fuzz_require(ids.contains(std::stoi(item.substr(prefix.size() + 1))));
          }
        }
        break;
      }
    }
  }
  return 0;
}
