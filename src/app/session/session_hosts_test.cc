/*
 * Drives SessionHosts through a fake desktop, a recording presenter and a manual clock. A Session
 * holds the receiving end of one run's event queue, so a test can read what the hosts sent to it.
 * Session events go in through send() and native ones through event(); both then dispatch the fake
 * desktop, which calls back into window_event(). The fixture's hooks write to `seen` in call
 * order, and tests compare that list. Hooks are copied when the hosts are first made, so a test
 * sets its own before its first start().
 */
#include "app/session/session_hosts.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/manual_clock.h"
#include "desktop/native/host/testing/recording_presenter.h"
#include "platform/window/testing/fake_desktop.h"

namespace app::session {
namespace {

namespace sev = desktop::session::seamless_event;
namespace hev = desktop::session::host_event;
namespace wv1 = desktop::session::wv1;
using platform::window::testing::FakeDesktop;

// The geometry has to be set: show() takes the canvas size from it.
wv1::Window record(std::uint64_t id, std::string title = "Editor") {
  wv1::Window w;
  w.window_id = id;
  w.geometry = {100, 100, 400, 300};
  w.title = std::move(title);
  w.desktop_file_id = "org.example.Editor.desktop";
  return w;
}

// Every byte gets the value `n`, so different numbers give different run keys.
SessionKey key_of(std::uint8_t n) {
  SessionKey k{};
  k.fill(n);
  return k;
}

// The text is "v" whatever the code, so a test with "KeyA" shows that the position decides and not
// the character.
pw::KeyEvent key(std::string code, bool pressed = true, bool repeat = false) {
  pw::KeyEvent e;
  e.code = std::move(code);
  e.key = {pw::Key::Kind::character, "v"};
  e.pressed = pressed;
  e.repeat = repeat;
  return e;
}

// One machine's session as the event loop sees it: the receiving end of its
// host-event queue and its canvases.
struct Session {
  std::string machine_id;
  SessionKey key{};
  base::Receiver<HostEvent> receiver;
  SharedCanvases canvases = std::make_shared<desktop::session::CanvasMap>();

  // Empties the queue without waiting. Tests also call it to throw away earlier events before they
  // count new ones.
  std::vector<HostEvent> drain() {
    std::vector<HostEvent> out;
    while (auto e = receiver.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Takes everything off the queue, other kinds included, so a second call counts only what came
  // after the first.
  int key_inputs() {
    int n = 0;
    for (auto& e : drain()) {
      if (auto* i = std::get_if<hev::Input>(&e); i && i->message.key()) ++n;
    }
    return n;
  }
};

// The fixture is itself the sink the fake desktop dispatches to, which closes the loop from a
// native event back to the hosts.
struct Fixture : ::testing::Test, pw::WindowEventSink {
  Fixture() {
    hooks.windows_changed = [this] { ++windows_changed; };
    hooks.focus = [this](const std::string& m, bool f) { seen.push_back((f ? "focus " : "blur ") + m); };
    hooks.offer_clipboard = [this](const std::string& m) { seen.push_back("offer " + m); };
    hooks.session_reset = [this](const std::string& m) { seen.push_back("reset " + m); };
    hooks.started = [this](const std::string& m, const base::Sender<HostEvent>&) { seen.push_back("started " + m); };
    hooks.ended = [this](const std::string& m) { seen.push_back("ended " + m); };
  }
  // Made at the first call, with the hooks as they stand then; a hook assigned later is not seen.
  SessionHosts& hosts() {
    if (!hosts_) {
      auto factory = [this]() -> base::Result<std::unique_ptr<native_host::WindowPresenter>, std::string> {
        // Read at each attempt through `this`. With 1 the first attempt fails and the second makes
        // a presenter.
        if (presenter_failures > 0) {
          --presenter_failures;
          return base::make_unexpected(std::string("no device"));
        }
        return std::make_unique<native_host::testing::RecordingPresenter>();
      };
      hosts_ = std::make_unique<SessionHosts>(factory, hooks, &clock);
    }
    return *hosts_;
  }
  // The hosts get copies of the sender, and the test keeps the receiver in the returned Session.
  Session start(std::string machine_id, SessionKey key) {
    auto [tx, rx] = base::unbounded<HostEvent>();
    Session s{machine_id, key, std::move(rx)};
    hosts().start(&desktop, machine_id, key, tx, s.canvases);
    return s;
  }
  // `key` stands in for the session's own key when a test plays an event of another run.
  void send(const Session& s, SeamlessEvent e, std::optional<SessionKey> key = std::nullopt) {
    hosts().handle_event(s.machine_id, key.value_or(s.key), std::make_shared<SeamlessEvent>(std::move(e)));
    desktop.dispatch(*this);
  }
  // A window of the session, made and given content.
  pw::WindowId show(Session& s, const wv1::Window& w) {
    // The order matters: the record first, then pixels on its canvas, then the notice that the
    // canvas changed.
    send(s, sev::Window{w});
    EXPECT_TRUE(s.canvases->write_draws(w.window_id, w.geometry->width, w.geometry->height, 0, {}));
    send(s, sev::CanvasesChanged{{w.window_id}});
    return native(s, w.window_id);
  }
  // Gives 0 when the host, the record or its native window is not there, so tests can compare with
  // 0 instead of checking each step.
  pw::WindowId native(const Session& s, std::uint64_t id) {
    auto* h = hosts().host(s.machine_id);
    const auto* l = h ? h->local_window(id) : nullptr;
    return l && l->window ? l->window->id() : 0;
  }
  void event(pw::WindowId window, pw::WindowEvent e) {
    desktop.inject(window, std::move(e));
    desktop.dispatch(*this);
  }
  void window_event(pw::WindowId window, pw::WindowEvent e) override {
    // Collects the windows that no host claimed.
    if (!hosts().window_event(window, e)) unrouted.push_back(window);
  }

  base::testing::ManualClock clock;
  FakeDesktop desktop;
  SessionHooks hooks;
  int presenter_failures = 0;
  int windows_changed = 0;
  std::vector<std::string> seen;
  std::vector<pw::WindowId> unrouted;
  // Declared last and so destroyed first, while the desktop and the clock the hosts point at still
  // exist.
  std::unique_ptr<SessionHosts> hosts_;
};

TEST_F(Fixture, WindowStateMakesLocalWindowsAndTheEndClosesThem) {
  auto s = start("a1b2-c3d4-e5f6-a7b8", key_of(1));
  EXPECT_EQ(hosts().host(s.machine_id)->session_tag(), "a1b2c3d4e5f6");
  // The flag is the session's read_only, which the hosts keep as the clipboard hold. The second
  // report takes it back.
  send(s, sev::SessionReady{true});
  EXPECT_TRUE(hosts().holds_clipboard(s.machine_id));
  send(s, sev::SessionReady{false});
  EXPECT_FALSE(hosts().holds_clipboard(s.machine_id));
  // Clears the queue, so that the one event counted below is the transfer command.
  s.drain();
  EXPECT_TRUE(hosts().send_session_event(s.machine_id, hev::TransferCommand{{true, "g1", "t1"}}));
  auto sent = s.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<hev::TransferCommand>(sent[0]).command, (desktop::session::TransferCommand{true, "g1", "t1"}));
  auto n = show(s, record(7, "Report"));
  ASSERT_NE(n, 0u);
  EXPECT_EQ(desktop.state(n).title, "Report");
  ASSERT_EQ(hosts().window_lists().at(s.machine_id).windows.size(), 1u);
  EXPECT_EQ(hosts().window_lists().at(s.machine_id).windows[0].window_id, 7u);
  EXPECT_GE(windows_changed, 1);

  // From zero again, to count only what the end causes: one call, for the list that went.
  windows_changed = 0;
  EXPECT_TRUE(hosts().end(s.machine_id, s.key));
  EXPECT_EQ(hosts().host(s.machine_id), nullptr);
  EXPECT_TRUE(hosts().window_lists().empty());
  EXPECT_EQ(windows_changed, 1);
  auto journal = desktop.journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "destroy " + std::to_string(n)), journal.end());
  // Two state reports give two resets, and the hook for the end comes last.
  EXPECT_EQ(seen, (std::vector<std::string>{"started a1b2-c3d4-e5f6-a7b8", "reset a1b2-c3d4-e5f6-a7b8",
                                            "reset a1b2-c3d4-e5f6-a7b8", "ended a1b2-c3d4-e5f6-a7b8"}));
  EXPECT_FALSE(hosts().send_session_event(s.machine_id, hev::Leave{}));
}

TEST_F(Fixture, AnotherRunsEventsAndEndLeaveTheCurrentRunAlone) {
  auto old_run = start("m1", key_of(1));
  // Same machine, new key: from here on key 1 is stale.
  auto run = start("m1", key_of(2));  // replaces the first run's host
  send(run, sev::SessionReady{false});
  auto n = show(run, record(1));
  ASSERT_NE(n, 0u);

  // Sent for the right machine but under the first run's key; key 9 below never belonged to a run.
  send(run, sev::Window{record(2)}, key_of(1));
  EXPECT_FALSE(hosts().host("m1")->has_record(2));
  send(run, sev::Window{record(3)}, key_of(9));
  EXPECT_FALSE(hosts().host("m1")->has_record(3));
  // Events of a machine without a run are dropped too.
  hosts().handle_event("m2", key_of(2), std::make_shared<SeamlessEvent>(sev::Window{record(4)}));

  // A late end of the first run must not close the windows of the second.
  EXPECT_FALSE(hosts().end("m1", key_of(1)));
  EXPECT_FALSE(hosts().end("m2", key_of(2)));
  ASSERT_NE(hosts().host("m1"), nullptr);
  EXPECT_TRUE(hosts().is_current("m1", key_of(2)));
  EXPECT_NE(native(run, 1), 0u);
  (void)old_run;
}

TEST_F(Fixture, AWindowEventReachesOnlyTheHostOfTheWindow) {
  auto a = start("machine-a", key_of(1));
  auto b = start("machine-b", key_of(2));
  send(a, sev::SessionReady{false});
  send(b, sev::SessionReady{false});
  auto na = show(a, record(1));
  // Both sessions use remote window id 1. Ids are per session, so the two native windows still
  // differ.
  auto nb = show(b, record(1));
  ASSERT_NE(na, nb);
  // Drops what showing the windows queued, so only the key press is counted.
  a.drain();
  b.drain();

  desktop.focus(nb);
  desktop.dispatch(*this);
  event(nb, key("KeyA"));
  EXPECT_EQ(b.key_inputs(), 1);
  EXPECT_EQ(a.key_inputs(), 0);
  // The focus hook comes before the offer within one event, so the offer is last. KeyA is no paste
  // shortcut and adds none.
  EXPECT_EQ(seen.back(), "offer machine-b");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "focus machine-b"), seen.end());

  // A window no host owns is left to the other windows of the program.
  auto foreign = desktop.add_foreign_window({0, 0, 10, 10});
  event(foreign, pw::event::CloseRequested{});
  EXPECT_EQ(unrouted, std::vector<pw::WindowId>{foreign});

  // After the end of its run the window is nobody's.
  ASSERT_TRUE(hosts().end("machine-b", key_of(2)));
  // Asked directly, because the return value is what matters here.
  EXPECT_FALSE(hosts().window_event(nb, pw::event::Focused{true}));
}

TEST_F(Fixture, PasteShortcutsOfferTheClipboardOnceByKeyPosition) {
  auto s = start("m", key_of(1));
  send(s, sev::SessionReady{false});
  auto n = show(s, record(1));
  struct Case {
    const char* name;
    pw::Modifiers held;
    pw::KeyEvent key;
    bool offers;
  };
  // The last six lack a first press or the right modifier. Ctrl+Alt+V shows that an additional
  // modifier does not stop the offer.
  const Case cases[] = {
      {"ctrl+V", {.control = true}, key("KeyV"), true},
      {"super+V", {.super = true}, key("KeyV"), true},
      {"shift+Insert", {.shift = true}, key("Insert"), true},
      {"ctrl+alt+V", {.control = true, .alt = true}, key("KeyV"), true},
      {"repeat", {.control = true}, key("KeyV", true, true), false},
      {"release", {.control = true}, key("KeyV", false), false},
      {"V alone", {}, key("KeyV"), false},
      {"Insert alone", {}, key("Insert"), false},
      {"shift+V", {.shift = true}, key("KeyV"), false},
      {"ctrl+Insert", {.control = true}, key("Insert"), false},
  };
  for (const auto& c : cases) {
    // Sent first, since the hosts judge the key by the modifiers last reported. `seen` is cleared
    // after it, which leaves only what the key causes.
    event(n, pw::event::ModifiersChanged{c.held});
    seen.clear();
    event(n, c.key);
    EXPECT_EQ(seen == std::vector<std::string>{"offer m"}, c.offers) << c.name;
  }
  // Still the modifiers of the last case, as nothing has changed them since.
  EXPECT_EQ(hosts().modifiers(), (pw::Modifiers{.control = true}));
}

TEST_F(Fixture, FocusLostToTheProgramsOwnWindowKeepsTheFocusedSession) {
  auto s = start("m", key_of(1));
  send(s, sev::SessionReady{false});
  auto n = show(s, record(1));
  auto other = show(s, record(2));
  desktop.focus(n);
  desktop.dispatch(*this);
  seen.clear();
  // The focused window loses the focus, but the one now in front is ours, so no blur is told. A
  // fresh focus for the same session may be, hence the count of blurs alone.
  desktop.focus(other);  // one of ours
  desktop.dispatch(*this);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "blur m"), 0);
  seen.clear();
  desktop.focus(desktop.add_foreign_window({0, 0, 10, 10}));
  desktop.dispatch(*this);
  // The whole list is compared: losing the focus also offers no clipboard.
  EXPECT_EQ(seen, std::vector<std::string>{"blur m"});
}

TEST_F(Fixture, ARendererFailureKeepsTheStateForTheNextUpdate) {
  base::testing::LogCapture log{base::log::Level::error};
  presenter_failures = 1;
  auto s = start("m", key_of(1));
  // The state report is the first window-state event, so it makes the one attempt that fails and
  // is logged.
  send(s, sev::SessionReady{false});
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].message, "remote windows cannot be drawn");
  EXPECT_FALSE(hosts().has_presenter());
  // Both steps happen with this one event: the presenter is made, and the host then makes the
  // window with it.
  send(s, sev::Window{record(1)});
  EXPECT_TRUE(hosts().has_presenter());
  EXPECT_TRUE(hosts().host("m")->has_record(1));
  EXPECT_NE(native(s, 1), 0u);
  // Still the single entry from the first attempt.
  EXPECT_EQ(log.events().size(), 1u);
}

TEST_F(Fixture, WithoutAWindowSystemTheRunIsKeptButShowsNothing) {
  base::testing::LogCapture log{base::log::Level::error};
  auto [tx, rx] = base::unbounded<HostEvent>();
  // Called directly, since the fixture's start() passes a working desktop.
  hosts().start(base::make_unexpected(std::string("no display")), "m", key_of(1), tx,
                std::make_shared<desktop::session::CanvasMap>());
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].message, "remote windows cannot be shown without a window system");
  EXPECT_TRUE(hosts().is_current("m", key_of(1)));
  EXPECT_EQ(hosts().host("m"), nullptr);
  // Passes the key check but finds no host, so the record is dropped. The run has no window list
  // either, and the sync reports no change.
  hosts().handle_event("m", key_of(1), std::make_shared<SeamlessEvent>(sev::Window{record(1)}));
  EXPECT_FALSE(hosts().sync_window_lists());
  EXPECT_TRUE(hosts().end("m", key_of(1)));
}

TEST_F(Fixture, SideKindsGoToTheirHooksAndUnhandledLeasesEnd) {
  std::vector<std::string> got;
  hooks.tray_update = [&](const std::string& m, desktop::session::TrayUpdate) { got.push_back("tray " + m); };
  hooks.transfers = [&](const std::string& m, std::vector<desktop::session::TransferProgress> rows) {
    got.push_back("transfers " + m + " " + std::to_string(rows.size()));
  };
  hooks.clipboard_access = [&](const std::string& m, bool r, bool w) {
    got.push_back("access " + m + " " + std::to_string(r) + std::to_string(w));
  };
  auto s = start("m", key_of(1));
  send(s, sev::Tray{});
  // One row, so the hook reports a size of 1.
  send(s, sev::Transfers{{{"t1", "transferring", 1, 2}}});
  send(s, sev::ClipboardAccess{true, false});
  EXPECT_EQ(got, (std::vector<std::string>{"tray m", "transfers m 1", "access m 10"}));
  EXPECT_FALSE(hosts().has_presenter());  // none of them is window state

  // No clipboard bridge: the offered data is released.
  desktop::session::DataLease lease;
  // The event carries a copy of the lease. Cancelling that copy ends the local one too, which is
  // how the test sees it.
  send(s, sev::ClipboardOfferEvent{{lease, 3}});
  EXPECT_FALSE(lease.is_active());
}

TEST_F(Fixture, TransferRowsLastUntilTheRunReportsItsState) {
  std::vector<std::string> got;
  hooks.transfers = [&](const std::string& m, std::vector<desktop::session::TransferProgress> rows) {
    got.push_back(m + " " + std::to_string(rows.size()));
  };
  auto a = start("a", key_of(1));
  auto b = start("b", key_of(2));
  send(a, sev::Transfers{{{"upload-1", "transferring", 1, 2}, {"upload-2", "waiting", 0, 5}}});
  send(b, sev::Transfers{{{"upload-1", "complete", 3, 3}}});
  // Does not reach the hook: the expected calls hold "b 1" once.
  send(b, sev::Transfers{{{"upload-1", "complete", 3, 3}}}, key_of(9));  // another run's: dropped
  ASSERT_EQ(hosts().transfer_rows().size(), 2u);
  EXPECT_EQ(hosts().transfer_rows().at("a")[1].transfer_id, "upload-2");

  // A's session reports its state again: its old table is void.
  send(a, sev::SessionReady{});
  EXPECT_FALSE(hosts().transfer_rows().contains("a"));
  // B's end keeps its finished row as it was, and a new run keeps it too
  // until that run reports its state.
  EXPECT_TRUE(hosts().end("b", key_of(2)));
  // Starting a run leaves the rows alone; only its state report clears them.
  auto b2 = start("b", key_of(3));
  EXPECT_EQ(hosts().transfer_rows().at("b")[0].phase, "complete");
  send(b2, sev::SessionReady{});
  EXPECT_TRUE(hosts().transfer_rows().empty());
  // The end of b adds no call, because its one row was already complete and nothing changed.
  EXPECT_EQ(got, (std::vector<std::string>{"a 2", "b 1", "a 0", "b 0"}));
}

TEST_F(Fixture, AnEndedRunsUnfinishedTransfersFailAndCanBeDismissed) {
  auto a = start("a", key_of(1));
  std::vector<desktop::session::TransferProgress> rows = {{"t1", "transferring", 1, 2},
                                                          {"t2", "complete", 3, 3},
                                                          {"t3", "waiting", 0, 5},
                                                          {"t4", "verifying", 9, 9},
                                                          {"t5", "verifying", 9, 9}};
  for (auto& r : rows) {
    r.generation = "g";
    r.current_file = "a.txt";
    r.direction = "download";
    r.total_files = 3;
  }
  // A paste whose three files were all read and verified has arrived; one
  // with a file still unverified has not.
  rows[3].completed_files = 3;
  // Two of three files are verified, so t5 has to fail although its phase is the same as t4's.
  rows[4].completed_files = 2;
  send(a, sev::Transfers{rows});
  // Key 7 is not the current run, so the rows must stay as they were.
  EXPECT_FALSE(hosts().end("a", key_of(7)));  // a stale end changes nothing
  EXPECT_EQ(hosts().transfer_rows().at("a")[0].phase, "transferring");

  // The session's own end (its participant lost, say) is as final for its
  // transfers as the run's.
  send(a, sev::Ended{desktop::session::SessionEnd::plain()});
  EXPECT_EQ(hosts().transfer_rows().at("a")[0].phase, "failed");
  ASSERT_TRUE(hosts().end("a", key_of(1)));
  const auto& kept = hosts().transfer_rows().at("a");
  ASSERT_EQ(kept.size(), 5u);
  // The rows t1, t3 and t5, which had not all arrived.
  for (std::size_t i : {0u, 2u, 4u}) {
    EXPECT_EQ(kept[i].phase, "failed");
    EXPECT_EQ(kept[i].error, "连接已结束，文件未完成交付");
    EXPECT_FALSE(kept[i].current_file);
  }
  // t2 was complete before; t4 became so through its three verified files.
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(kept[i].phase, "complete");
    EXPECT_FALSE(kept[i].error);
  }

  // Without a run only an ended row of the named transfer goes.
  EXPECT_FALSE(hosts().dismiss_ended_transfer("a", "other", "t1"));
  EXPECT_TRUE(hosts().dismiss_ended_transfer("a", "g", "t1"));
  EXPECT_TRUE(hosts().dismiss_ended_transfer("a", "g", "t2"));
  EXPECT_TRUE(hosts().dismiss_ended_transfer("a", "g", "t3"));
  EXPECT_TRUE(hosts().dismiss_ended_transfer("a", "g", "t4"));
  EXPECT_TRUE(hosts().dismiss_ended_transfer("a", "g", "t5"));
  // Removing the last row takes the machine's entry away, not just its content.
  EXPECT_TRUE(hosts().transfer_rows().empty());
}

TEST_F(Fixture, OutOfReachTheWindowsAndTheUnfinishedRowsSaySo) {
  int told = 0;
  hooks.transfers = [&](const std::string&, std::vector<desktop::session::TransferProgress>) { ++told; };
  auto a = start("a", key_of(1));
  send(a, sev::SessionReady{});
  auto n = show(a, record(1, "Editor"));
  send(a, sev::Transfers{{{"t1", "transferring", 1, 2}, {"t2", "complete", 3, 3}}});
  // Only the calls after this point count; the transfer report before it has already made one.
  const int before = told;

  send(a, sev::Reachability{false});
  EXPECT_EQ(desktop.state(n).title, "（连接中断，正在重新连接）Editor");
  EXPECT_EQ(told, before + 1);
  // The unfinished row takes the mark, and the complete one beside it stays without an error.
  EXPECT_EQ(hosts().transfer_rows().at("a")[0].error, "连接中断，正在重新连接");
  EXPECT_FALSE(hosts().transfer_rows().at("a")[1].error);
  // Rows the session reports meanwhile are marked as they come.
  send(a, sev::Transfers{{{"t1", "transferring", 1, 2}, {"t3", "waiting", 0, 9}}});
  // Index 1 is now t3, a row that was not there when the connection broke.
  EXPECT_EQ(hosts().transfer_rows().at("a")[1].error, "连接中断，正在重新连接");

  send(a, sev::Reachability{true});
  EXPECT_EQ(desktop.state(n).title, "Editor");
  EXPECT_FALSE(hosts().transfer_rows().at("a")[0].error);
  EXPECT_FALSE(hosts().transfer_rows().at("a")[1].error);

  // Lost again and never back: the end's text replaces the mark.
  send(a, sev::Reachability{false});
  // The failed text overwrites the mark, so the row no longer promises a reconnect.
  send(a, sev::Ended{desktop::session::SessionEnd::reason("the connection closed")});
  EXPECT_EQ(hosts().transfer_rows().at("a")[0].error, "连接已结束，文件未完成交付");
}

TEST_F(Fixture, AClipboardResetReachesEveryRunningSession) {
  auto a = start("a", key_of(1));
  auto b = start("b", key_of(2));
  hosts().reset_clipboards();
  for (auto* s : {&a, &b}) {
    auto events = s->drain();
    // Exactly one event also shows that starting a run puts nothing on its queue.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<hev::ResetClipboard>(events[0]));
  }
}

TEST_F(Fixture, LabelsTellMachinesWithOpenWindowsApart) {
  auto a = start("a", key_of(1));
  auto b = start("b", key_of(2));
  send(a, sev::SessionReady{false});
  send(b, sev::SessionReady{false});
  std::vector<MachineName> machines{{"a", "w1.lab.corp"}, {"b", "w2.lab.corp"}};
  auto na = show(a, record(1, "Mail"));
  // Labels change only when asked for, so the test refreshes after each change of the windows.
  hosts().refresh_window_labels(machines);
  EXPECT_EQ(desktop.state(na).title, "Mail");  // one machine with windows: no label
  auto nb = show(b, record(1, "Shell"));
  hosts().refresh_window_labels(machines);
  // The label is the part of the host name that tells the two machines apart, w1 from
  // "w1.lab.corp".
  EXPECT_EQ(desktop.state(na).title, "[w1] Mail");
  EXPECT_EQ(desktop.state(nb).title, "[w2] Shell");
  // The session of b runs on, but its list is empty, so it no longer counts and a loses its label.
  send(b, sev::WindowGone{1});
  hosts().refresh_window_labels(machines);
  EXPECT_EQ(desktop.state(na).title, "Mail");
}

}  // namespace
}  // namespace app::session
