// End to end in one process: a tray icon of the machine, reported by the
// machine's tray stand-in over a transport connection to the program's
// remote tray, becomes a StatusNotifierItem of its own on a private session
// bus, through the application state's event loop and the shell; the
// desktop's clicks and menu choice on it reach the machine's tray service,
// and the session's end takes the item off the bus. The seamless loop's one
// step for tray requests (host event to the remote tray) is the test's.

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/app.h"
#include "app/bindings/loop_shell.h"
#include "app/connection/session_features.h"
#include "app/loop/testing/fakes.h"
#include "app/startup/program_tray.h"
#include "base/runtime.h"
#include "desktop/session/draw/testing/encode_images.h"
#include "platform/dbus_testing/private_bus.h"
#include "platform/dbus_testing/tray_watcher.h"
#include "testing/agent/tray_agent.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace app::bindings {
namespace {

namespace ds = desktop::session;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace trayv1 = ::marquen::norla::virtualdesktop::tray::v1;
namespace vd = ::marquen::norla::virtualdesktop::v1;
using namespace std::chrono_literals;
using norla::testing::agent::TrayMachine;

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr std::string_view kTrayChannel = "marquen.norla.virtualdesktop.tray.v1";
constexpr std::string_view kTrayService = "marquen.norla.virtualdesktop.tray.v1.TrayService";
constexpr std::string_view kClick = "/marquen.norla.virtualdesktop.tray.v1.TrayService/ClickTrayIcon";
constexpr std::string_view kMenuEvent = "/marquen.norla.virtualdesktop.tray.v1.TrayService/SendTrayMenuEvent";

// The machine's volume icon: a red 16 × 16 picture and a menu.
trayv1::TrayIcon volume_icon() {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {220, 20, 20, 255});
  vd::Image image;
  image.mime_type = "image/png";
  image.data = base::Bytes::copy_from(
      desktop::session::testing::encode_png(16, 16, desktop::session::testing::PngColour::Rgba, rgba));
  image.size = vd::Size{16, 16};
  trayv1::TrayIcon icon;
  icon.tray_icon_id = 42;
  icon.item_id = "volume";
  icon.title = "Volume 40%";
  icon.has_menu = true;
  icon.icon.emplace().images.push_back(std::move(image));
  return icon;
}

trayv1::GetTrayMenuResponse volume_menu() {
  auto entry = [](std::int32_t id, std::string label) {
    trayv1::MenuItem m;
    m.menu_item_id = id;
    m.label = std::move(label);
    m.enabled = true;
    m.visible = true;
    return m;
  };
  trayv1::GetTrayMenuResponse r;
  r.revision = 3;
  auto& root = r.layout.emplace();
  root.has_submenu = true;
  root.visible = true;
  root.children = {entry(-5, "Mute"), entry(6, "Sound settings")};
  return r;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct SessionTrayEndToEnd : ::testing::Test {
  // The machine's end: its tray channel reports the icon, its service
  // answers; the program's end is the connection the session features use.
  static base::Task<void> open_session(SessionTrayEndToEnd& t) {
    auto ex = t.runtime.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    t.client = c;
    t.agent = a;
    (void)tt::relay_events(ex, std::move(ce), a);
    t.agent_relay = tt::relay_events(ex, std::move(ae), c);
    t.link.emplace(*tt::LoopbackLink::connect(ex, c, a, 1));

    connection::SessionFeatures features(ex);
    auto opened = features.open_remote_tray(
        c, {std::string(kTrayChannel), std::string(kTrayService)}, false,
        [proxy = t.proxy, key = t.key](ds::TrayUpdate u) {
          (void)proxy.send(app_event::SessionEvent{
              "m1", key, std::make_shared<controller::SeamlessEvent>(ds::seamless_event::Tray{std::move(u)})});
        });
    if (!opened || !*opened) {
      ADD_FAILURE() << "no remote tray";
      co_return;
    }
    t.tray = *opened;
    for (int i = 0; i < 2; ++i) {
      auto incoming = co_await t.agent_relay.incoming.recv();
      if (!incoming) co_return;
      const std::string type = incoming->channel_type();
      auto channel = incoming->accept();
      if (!channel) co_return;
      if (type == kTrayChannel) {
        base::spawn_detached(ex, norla::testing::agent::publish_tray_icons(std::move(*channel), {volume_icon()}));
      } else {
        base::spawn_detached(ex, norla::testing::agent::serve_tray_service(std::move(*channel), t.machine));
      }
    }
  }

  // The seamless loop's step: a tray request on the run's host-event queue
  // goes to the remote tray.
  static base::Task<void> forward_tray_requests(base::Receiver<controller::HostEvent> rx,
                                                std::shared_ptr<ds::RemoteTray> tray) {
    while (auto e = co_await rx.recv()) {
      if (auto* r = std::get_if<ds::host_event::TrayRequest>(&*e)) tray->spawn_request(r->request);
    }
  }

  // The service calls of `method` the machine took so far.
  std::vector<base::Bytes> payloads(std::string_view method) {
    std::lock_guard lock(machine->mu);
    std::vector<base::Bytes> out;
    for (const auto& c : machine->calls) {
      if (c.method == method) out.push_back(c.payload);
    }
    return out;
  }

  // The registered item whose id names a mirrored icon; empty when none.
  std::string session_item(platform::dbus_testing::TrayWatcher& watcher) {
    for (const auto& name : watcher.registrations()) {
      auto item = sdbus::createProxy(watcher.connection(), name, "/StatusNotifierItem");
      std::string id = item->getProperty("Id").onInterface(kItem);
      if (id.starts_with("session-tray:")) return name;
    }
    return {};
  }

  platform::dbus_testing::PrivateBus bus;
  base::Runtime runtime{base::Runtime::Options{.workers = 1}};
  AppEventLoop loop;
  AppProxy proxy = loop.create_proxy();
  const controller::SessionKey key{7};
  std::shared_ptr<TrayMachine> machine = std::make_shared<TrayMachine>();
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents agent_relay;
  std::optional<tt::LoopbackLink> link;
  std::shared_ptr<ds::RemoteTray> tray;
};

TEST_F(SessionTrayEndToEnd, ARemoteIconIsAnItemOnTheBusAndItsClicksAndMenuReachTheMachine) {
  platform::dbus_testing::TrayWatcher watcher(bus);
  machine->menus[0] = volume_menu();

  auto [commands, command_rx] = base::unbounded<controller::ControllerCommand>();
  App app(Config::defaults(), "/nonexistent", proxy, std::nullopt);
  LoopShellParts parts;
  parts.opener = std::make_unique<loop::testing::FakePageWindowOpener>();
  parts.open_tray = startup::session_bus_tray();
  parts.tray_events = [](platform::tray::Event) {};
  parts.session_tray_events = startup::forward_session_tray_events(proxy);
  parts.light_theme = [] { return true; };
  app.set_shell(std::make_unique<LoopShell>(std::move(parts), commands));

  // The run starts before its tray reports anything, as the connection
  // task's events arrive.
  auto [host_tx, host_rx] = base::unbounded<controller::HostEvent>();
  ASSERT_TRUE(proxy.send(app_event::SessionStarted{"m1", key, host_tx, {}}));
  ASSERT_TRUE(runtime.block_on(open_session(*this)));
  ASSERT_TRUE(tray);
  base::spawn_detached(runtime.executor(), forward_tray_requests(std::move(host_rx), tray));

  // The desktop's side, while the event loop runs on this thread.
  std::thread desktop([&] {
    std::string name;
    const bool shown = wait_until([&] { return !(name = session_item(watcher)).empty(); });
    EXPECT_TRUE(shown) << "the mirrored icon never registered";
    if (shown) {
      auto item = sdbus::createProxy(watcher.connection(), name, "/StatusNotifierItem");
      std::string id = item->getProperty("Id").onInterface(kItem);
      std::string title = item->getProperty("Title").onInterface(kItem);
      EXPECT_EQ(id, "session-tray:m1:42");
      EXPECT_EQ(title, "Volume 40%");
      using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
      std::vector<Pixmap> pixmaps;
      EXPECT_TRUE(wait_until([&] {
        sdbus::Variant v = item->getProperty("IconPixmap").onInterface(kItem);
        pixmaps = v.get<std::vector<Pixmap>>();
        return !pixmaps.empty();
      }));
      if (!pixmaps.empty()) {
        EXPECT_EQ(pixmaps[0].get<0>(), 16);
        EXPECT_EQ(pixmaps[0].get<1>(), 16);
        // ARGB in network order: the remote picture's red.
        EXPECT_EQ((std::vector<std::uint8_t>(pixmaps[0].get<2>().begin(), pixmaps[0].get<2>().begin() + 4)),
                  (std::vector<std::uint8_t>{255, 220, 20, 20}));
      }

      // A primary and a middle click are sent as clicks at the point.
      item->callMethod("Activate").onInterface(kItem).withArguments(std::int32_t{300}, std::int32_t{10});
      EXPECT_TRUE(wait_until([&] { return payloads(kClick).size() == 1; }));
      item->callMethod("SecondaryActivate").onInterface(kItem).withArguments(std::int32_t{300}, std::int32_t{10});
      EXPECT_TRUE(wait_until([&] { return payloads(kClick).size() == 2; }));
      auto clicks = payloads(kClick);
      if (clicks.size() == 2) {
        auto first = trayv1::ClickTrayIconRequest::decode(clicks[0]);
        auto second = trayv1::ClickTrayIconRequest::decode(clicks[1]);
        EXPECT_TRUE(first && second && first->icon_area);
        if (first && second && first->icon_area) {
          EXPECT_EQ(first->tray_icon_id, 42u);
          EXPECT_EQ(first->click, trayv1::TrayClick::Primary);
          EXPECT_EQ(first->icon_area->x, 300);
          EXPECT_EQ(first->icon_area->y, 10);
          EXPECT_EQ(second->click, trayv1::TrayClick::Secondary);
        }
      }

      // The context menu request reads the remote menu into the item's
      // menu; a choice there goes back as the remote item.
      item->callMethod("ContextMenu").onInterface(kItem).withArguments(std::int32_t{300}, std::int32_t{10});
      auto layout = watcher.menu_layout(name, 20s);
      EXPECT_EQ(platform::dbus_testing::read_menu_layout(layout), "(Mute,Sound settings)");
      EXPECT_TRUE(watcher.choose(name, "Mute"));
      EXPECT_TRUE(wait_until([&] { return payloads(kMenuEvent).size() == 1; }));
      auto chosen = payloads(kMenuEvent);
      if (!chosen.empty()) {
        auto event = trayv1::SendTrayMenuEventRequest::decode(chosen[0]);
        EXPECT_TRUE(event);
        if (event) {
          EXPECT_EQ(event->tray_icon_id, 42u);
          EXPECT_EQ(event->menu_item_id, -5);
        }
      }
      EXPECT_EQ(payloads(kClick).size(), 2u);  // the menu request was not a click

      // The session's end takes the item off the bus.
      EXPECT_TRUE(proxy.send(app_event::SessionEnded{"m1", key}));
      auto dbus = sdbus::createProxy(watcher.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
      EXPECT_TRUE(wait_until([&] {
        bool owned = true;
        dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
        return !owned;
      }));
    }
    (void)proxy.send(app_event::QuitRequested{});
  });
  loop.run(app);
  desktop.join();
  runtime.shutdown(2s);
}

}  // namespace
}  // namespace app::bindings
