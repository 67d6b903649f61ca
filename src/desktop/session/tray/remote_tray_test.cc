/*
 * Runs open_remote_tray and the SessionRemoteTray it yields against a scripted machine, with both
 * ends of the connection in one process. The fixture joins two connections by a loopback link,
 * gathers what the tray reports in a shared vector, and keeps the machine's end of the tray
 * channel so that a test can write messages or broken frames on it. TrayMachine serves the other
 * channel; its menus, failures and switches decide the answers, and its call list shows what was
 * asked. A test opens the tray first, then sends or requests, and those helpers let the runtime go
 * idle before updates are checked.
 */
#include "desktop/session/tray/remote_tray.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/task.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "testing/agent/tray_agent.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace rpc = virtualdesktop::rpc;
namespace vd = ::marquen::norla::virtualdesktop::v1;
using base::testing::TestRuntime;
using norla::testing::agent::TrayMachine;

constexpr std::string_view kTray = "marquen.norla.virtualdesktop.tray.v1";
constexpr std::string_view kService = "marquen.norla.virtualdesktop.tray.v1.TrayService";
const std::unordered_set<std::string> kBoth = {std::string(kTray), std::string(kService)};

// A session's tray against the machine's end: the tray channel is kept for
// the test to write on, the service is served by TrayMachine.
struct TrayFixture {
  TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  // Carries the channels that reach the machine's end; open() drains its `incoming` queue.
  tt::RelayedEvents agent_relay;
  std::optional<tt::LoopbackLink> link;
  // Shared with the sink that open() hands to the tray, so the vector lives as long as anything
  // can still report to it.
  std::shared_ptr<std::vector<TrayUpdate>> updates = std::make_shared<std::vector<TrayUpdate>>();
  std::shared_ptr<TrayMachine> machine = std::make_shared<TrayMachine>();
  std::vector<std::string> opened;
  // Empty until open() has accepted a channel of type kTray. send() dereferences it, so the tray
  // must have been offered and opened before.
  std::optional<transport::Channel> tray_channel;
  std::shared_ptr<SessionRemoteTray> tray;

  // The event streams are wired crosswise: what the client's connection emits goes to the agent,
  // and the other way round. Both relays are started before the link is connected.
  TrayFixture() {
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    (void)tt::relay_events(ex, std::move(ce), agent);
    agent_relay = tt::relay_events(ex, std::move(ae), client);
    link.emplace(*tt::LoopbackLink::connect(ex, client, agent, 1));
  }
  // The body runs before the members are destroyed, so the tasks are stopped while the
  // connections, the machine and the channel they use still exist.
  ~TrayFixture() { rt.stop_all(); }

  // Opens the tray as a session would, then plays the machine's side by accepting each channel
  // that arrived. `tray` is set from a successful result and may still be null, when the session
  // offers no tray.
  base::Result<std::shared_ptr<SessionRemoteTray>, transport::TransportError> open(
      const std::unordered_set<std::string>& offered, bool read_only) {
    auto sink = std::make_shared<const std::function<void(TrayUpdate)>>(
        [updates = updates](TrayUpdate u) { updates->push_back(std::move(u)); });
    auto r = open_remote_tray(rt.executor(), client, offered, read_only, sink);
    rt.run_until_idle();
    // try_recv does not wait, so the run to idle above is what gives the channels time to arrive.
    while (auto incoming = agent_relay.incoming.try_recv()) {
      opened.push_back(incoming->channel_type());
      auto ch = std::move(*incoming->accept());
      if (opened.back() == kTray) {
        tray_channel = std::move(ch);
      } else {
        base::spawn_detached(rt.executor(), norla::testing::agent::serve_tray_service(std::move(ch), machine));
      }
    }
    if (r) tray = *r;
    return r;
  }
  // Writes one message from the machine's end and runs until idle, so the update it causes, if one
  // is due, is in `updates` on return.
  void send(const trayv1::ServerMessage& m) {
    EXPECT_TRUE(*rt.run(transport::send_message(tray_channel->sender(), m), TestRuntime::Time::frozen));
    rt.run_until_idle();
  }
  // spawn_request gives no result here; the outcome shows up in `updates` or in the machine's
  // calls once the runtime is idle.
  void request(TrayRequest r) {
    tray->spawn_request(std::move(r));
    rt.run_until_idle();
  }
  // The parent ids of the GetTrayMenu calls in the order they were made, which shows how the menu
  // was walked. Calls of other methods are passed over.
  std::vector<std::int32_t> menu_calls() {
    std::vector<std::int32_t> out;
    for (const auto& c : machine->calls) {
      if (c.method == "/marquen.norla.virtualdesktop.tray.v1.TrayService/GetTrayMenu") {
        out.push_back(trayv1::GetTrayMenuRequest::decode(c.payload)->parent_id);
      }
    }
    return out;
  }
};

// The label follows from the id, so an expected tree built with this helper equals an answered one
// exactly when ids, flags and children agree.
trayv1::MenuItem item(std::int32_t id, bool visible, bool has_submenu, std::vector<trayv1::MenuItem> children = {}) {
  trayv1::MenuItem m;
  m.menu_item_id = id;
  m.label = "item " + std::to_string(id);
  m.visible = visible;
  m.has_submenu = has_submenu;
  m.children = std::move(children);
  return m;
}
// Wraps the children in a root with id 0, the parent id that the first menu call asks for.
trayv1::GetTrayMenuResponse menu(std::vector<trayv1::MenuItem> children) {
  trayv1::GetTrayMenuResponse r;
  r.revision = 5;
  r.layout = item(0, true, true, std::move(children));
  return r;
}

// A read-only session gets the tray channel without the service, and a service offered without the
// tray opens nothing at all.
TEST(OpenRemoteTray, OpensWhatTheSessionOffersAndMayUse) {
  struct Case {
    const char* name;
    std::unordered_set<std::string> offered;
    bool read_only;
    bool tray;
    bool rpc;
    std::vector<std::string> opened;
  } cases[] = {
      {"both", kBoth, false, true, true, {std::string(kTray), std::string(kService)}},
      {"read only", kBoth, true, true, false, {std::string(kTray)}},
      {"no service", {std::string(kTray)}, false, true, false, {std::string(kTray)}},
      {"only the service", {std::string(kService)}, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs{base::log::Level::debug};
    TrayFixture f;
    auto tray = f.open(c.offered, c.read_only);
    ASSERT_TRUE(tray);
    // No offered tray is a success that holds a null pointer, not an error, so the result and the
    // pointer are checked apart.
    EXPECT_EQ(*tray != nullptr, c.tray);
    if (*tray) EXPECT_EQ((*tray)->has_rpc(), c.rpc);
    // Arrival order at the machine follows the lanes, not the opening order.
    std::sort(f.opened.begin(), f.opened.end());
    EXPECT_EQ(f.opened, c.opened);
    EXPECT_EQ(logs.count("the session offers no tray"), c.tray ? 0u : 1u);
  }
}

TEST(OpenRemoteTray, AServiceThatDoesNotOpenLeavesTheTrayUnopened) {
  TrayFixture f;
  // Closed before the opening starts, so the attempt itself has to fail and the machine must see
  // no channel.
  f.client->close(transport::TransportError::webrtc("gone"));
  EXPECT_FALSE(f.open(kBoth, false));
  EXPECT_TRUE(f.opened.empty());
}

// Five well-formed messages and then a broken frame go in, and three updates come out: two icons
// and one removal. The menu change and the message with no content yield no update.
TEST(ReadTrayChannel, HandsOnIconsWithTheirPicturesUntilTheChannelBreaks) {
  base::testing::LogCapture logs{base::log::Level::debug};
  TrayFixture f;
  ASSERT_TRUE(f.open({std::string(kTray)}, false));
  const auto hash = base::Bytes::copy_from(std::string_view("h1"));
  const auto png = base::Bytes::copy_from(std::string_view("png bytes"));
  trayv1::ServerMessage first;
  auto& icon = first.set_tray_icon();
  icon.tray_icon_id = 3;
  icon.title = "first";
  icon.icon.emplace().images.push_back(vd::Image{"image/png", png, std::nullopt, hash});
  f.send(first);
  trayv1::ServerMessage second = first;
  second.tray_icon()->title = "second";
  // The bytes are dropped but the hash stays, so the picture can only come from what the first
  // message taught the cache.
  second.tray_icon()->icon->images[0].data = {};
  // The same bare hash in another place of the icon: the tooltip must be filled from the cache
  // too.
  second.tray_icon()->tooltip.emplace().icon.emplace().images.push_back(vd::Image{"image/png", {}, std::nullopt, hash});
  f.send(second);
  trayv1::ServerMessage menu_changed;
  menu_changed.set_tray_menu_updated().tray_icon_id = 3;
  f.send(menu_changed);
  // Nothing is set in this message. It must be passed over without ending the reader, since the
  // removal sent after it is still expected.
  f.send(trayv1::ServerMessage{});
  trayv1::ServerMessage removed;
  removed.set_tray_icon_removed().tray_icon_id = 3;
  f.send(removed);
  (void)f.rt.run(f.tray_channel->write_frame(base::Bytes::copy_from(std::string_view("\x02\xff\xff"))),
                 TestRuntime::Time::frozen);
  // The reader ended at the broken message and let its channel go.
  f.rt.run_until_idle();
  // A false result means that the other side no longer takes messages, which is how the test sees
  // that the reader has gone.
  EXPECT_FALSE(*f.rt.run(transport::send_message(f.tray_channel->sender(), first), TestRuntime::Time::frozen));

  ASSERT_EQ(f.updates->size(), 3u);
  auto* a = std::get_if<tray_update::IconChanged>(&(*f.updates)[0]);
  auto* b = std::get_if<tray_update::IconChanged>(&(*f.updates)[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->icon.title, "first");
  EXPECT_EQ(b->icon.title, "second");
  EXPECT_EQ(b->icon.icon->images[0].data, png);
  EXPECT_EQ(b->icon.tooltip->icon->images[0].data, png);
  EXPECT_EQ((*f.updates)[2], TrayUpdate(tray_update::IconRemoved{3}));
  EXPECT_EQ(logs.count("a tray icon of the session"), 2u);
  EXPECT_EQ(logs.with_message("a tray icon of the session")[0],
            "DEBUG desktop_session::tray a tray icon of the session tray_icon_id=3 item_id= protocol=0 has_menu=false");
}

// Success leaves `updates` empty and is visible only in the log and the machine's calls; a failure
// arrives as RequestFailed with the id of the icon.
TEST(TrayRequests, ClicksAndChoicesReportOnlyFailures) {
  base::testing::LogCapture logs{base::log::Level::debug};
  TrayFixture f;
  ASSERT_TRUE(f.open(kBoth, false));
  // The last value, 3, must reach the machine as TrayClick::ContextMenu, and the negative
  // coordinate must survive the encoding.
  f.request(tray_request::Click{7, vd::Rectangle{-4, 5, 24, 24}, 3});
  f.request(tray_request::Choose{7, 12});
  EXPECT_TRUE(f.updates->empty());
  EXPECT_EQ(
      logs.with_message("the tray icon took the click"),
      std::vector<std::string>{"DEBUG desktop_session::tray the tray icon took the click tray_icon_id=7 revision=9"});
  ASSERT_EQ(f.machine->calls.size(), 2u);
  EXPECT_EQ(*trayv1::ClickTrayIconRequest::decode(f.machine->calls[0].payload),
            (trayv1::ClickTrayIconRequest{7, trayv1::TrayClick::ContextMenu, vd::Rectangle{-4, 5, 24, 24}}));
  EXPECT_EQ(*trayv1::SendTrayMenuEventRequest::decode(f.machine->calls[1].payload),
            (trayv1::SendTrayMenuEventRequest{7, 12, trayv1::MenuEventType::Clicked}));

  const auto denied = rpc::RpcError::make(rpc::RpcCode::PermissionDenied, "NOPE", "not now");
  // Failures are keyed by the full method path, so the same choice that went through above is now
  // refused.
  f.machine->failures["/marquen.norla.virtualdesktop.tray.v1.TrayService/SendTrayMenuEvent"] = denied;
  f.request(tray_request::Choose{7, 12});
  ASSERT_EQ(f.updates->size(), 1u);
  EXPECT_EQ((*f.updates)[0], TrayUpdate(tray_update::RequestFailed{7, denied}));
}

// Both channels are offered, yet requests vanish without an update. That includes ReadMenu, which
// in the other tests reports its failures as well.
TEST(TrayRequests, ReadOnlyDropsEveryRequest) {
  TrayFixture f;
  ASSERT_TRUE(f.open(kBoth, true));
  f.request(tray_request::Click{7, std::nullopt, 1});
  f.request(tray_request::ReadMenu{7});
  EXPECT_TRUE(f.updates->empty());
}

// The root answers items 1 to 4. Item 1 has no submenu, item 3 is hidden and item 4 brought its
// children along, so only 2 is fetched. Its answer names 21, which is fetched in turn and has no
// items, while 22 has no submenu. That makes the calls 0, 2, 21.
TEST(TrayRequests, ReadMenuFetchesVisibleUnreadSubmenusOnly) {
  TrayFixture f;
  ASSERT_TRUE(f.open(kBoth, false));
  f.machine->menus[0] = menu({item(1, true, false), item(2, true, true), item(3, false, true),
                              item(4, true, true, {item(41, true, false)})});
  f.machine->menus[2] = menu({item(21, true, true), item(22, true, false)});
  f.machine->menus[21] = trayv1::GetTrayMenuResponse{};  // no layout: no items
  f.request(tray_request::ReadMenu{7});
  EXPECT_EQ(f.menu_calls(), (std::vector<std::int32_t>{0, 2, 21}));
  ASSERT_EQ(f.updates->size(), 1u);
  auto* read = std::get_if<tray_update::MenuRead>(&(*f.updates)[0]);
  ASSERT_TRUE(read && read->menu);
  // Items that were not fetched stay in the tree: hidden item 3 is kept without children, and 21
  // keeps its submenu flag although its answer was empty.
  auto expected = item(0, true, true,
                       {item(1, true, false), item(2, true, true, {item(21, true, true), item(22, true, false)}),
                        item(3, false, true), item(4, true, true, {item(41, true, false)})});
  EXPECT_EQ(*read->menu, expected);
}

// Whichever call fails, the whole read ends in one MenuRead that holds the error and no partial
// menu. With no menus scripted the call for 0 is NotFound; with only the root scripted, the second
// call, for item 2, is.
TEST(TrayRequests, ReadMenuFailures) {
  struct Case {
    const char* name;
    std::function<void(TrayMachine&)> script;
    rpc::RpcCode code;
    std::string reason;
    std::size_t calls;
  } cases[] = {
      {"the first call fails", [](TrayMachine&) {}, rpc::RpcCode::NotFound, "", 1},
      {"a submenu fails",
       [](TrayMachine& m) { m.menus[0] = menu({item(2, true, true)}); }, rpc::RpcCode::NotFound, "", 2},
      // A menu whose every answer names one more submenu is cut off.
      {"an endless menu", [](TrayMachine& m) { m.endless_menu = true; }, rpc::RpcCode::ResourceExhausted,
       "MENU_TOO_LARGE", kMaxMenuCalls},
      {"an answer that is none", [](TrayMachine& m) { m.garbage = true; }, rpc::RpcCode::Internal, "BAD_RESPONSE", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    ASSERT_TRUE(f.open(kBoth, false));
    c.script(*f.machine);
    f.request(tray_request::ReadMenu{7});
    ASSERT_EQ(f.updates->size(), 1u);
    auto* read = std::get_if<tray_update::MenuRead>(&(*f.updates)[0]);
    ASSERT_TRUE(read && !read->menu);
    EXPECT_EQ(read->menu.error().code, c.code);
    EXPECT_EQ(read->menu.error().reason, c.reason);
    EXPECT_EQ(f.menu_calls().size(), c.calls);
    // An unreadable answer names the method it came from at the start of its message.
    if (c.reason == "BAD_RESPONSE") {
      EXPECT_EQ(read->menu.error().message.rfind("/marquen.norla.virtualdesktop.tray.v1.TrayService/GetTrayMenu: ", 0),
                0u);
    }
  }
}

// Steps the clock to just before the limit and then onto it: nothing is reported after 44 seconds,
// and the failure is there at 44 + 1 = 45.
TEST(TrayRequests, SilenceFailsAfterFortyFiveSeconds) {
  TrayFixture f;
  ASSERT_TRUE(f.open(kBoth, false));
  f.machine->silent = true;
  f.request(tray_request::Click{7, std::nullopt, 1});
  f.rt.advance(std::chrono::seconds(44));
  EXPECT_TRUE(f.updates->empty());
  f.rt.advance(std::chrono::seconds(1));
  ASSERT_EQ(f.updates->size(), 1u);
  // The error carries the method path as its message, so it tells which call went unanswered.
  EXPECT_EQ((*f.updates)[0],
            TrayUpdate(tray_update::RequestFailed{
                7, rpc::RpcError::make(rpc::RpcCode::DeadlineExceeded, "DEADLINE_EXCEEDED",
                                       "/marquen.norla.virtualdesktop.tray.v1.TrayService/ClickTrayIcon")}));
}

}  // namespace
}  // namespace desktop::session
