// The fake desktop behind the event loop: what tests of window hosts rely on.
#include "platform/window/testing/fake_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/event_loop.h"

namespace platform::window::testing {
namespace {

// Tests the scripted desktop in two ways: behind a real event loop, and directly through a fixture
// that drains its queue. In the loop tests the handler creates its window at the init event and
// sends itself 1. From then on each step is a number: 2 injects a close request, whose window
// event sends 0, and 0 exits; 3 asks for a redraw, which exits when the flag for it is set. The
// log records the order of window events, user events and waits. The fixture tests script the
// desktop and compare events or state.
struct Handler {
  FakeDesktop* fake = nullptr;
  EventLoopProxy<int>* proxy = nullptr;
  std::unique_ptr<Window> window;
  std::vector<std::string> log;
  void new_events(ActiveEventLoop& loop, StartCause cause) {
    if (cause != StartCause::init) return;
    auto d = loop.desktop();
    ASSERT_TRUE(d);
    auto w = (*d)->create_window({});
    ASSERT_TRUE(w);
    window = std::move(*w);
    // Sent from inside the first pass, so 1 is handled before the loop first waits.
    ASSERT_TRUE(proxy->send(1));
  }
  void window_event(ActiveEventLoop& loop, WindowId id, WindowEvent e) {
    EXPECT_EQ(id, window->id());
    log.push_back("window " + std::to_string(e.index()));
    if (std::holds_alternative<event::CloseRequested>(e)) (void)proxy->send(0);
    if (redraw_ends && std::holds_alternative<event::RedrawRequested>(e)) loop.exit();
  }
  void user_event(ActiveEventLoop& loop, int e) {
    log.push_back("user " + std::to_string(e));
    // Only queues the event. It comes back through window_event in the next pass, so "wait" is
    // logged between "user 2" and the close.
    if (e == 2) fake->inject(window->id(), event::CloseRequested{});
    if (e == 3) window->request_redraw();
    if (e == 0) loop.exit();
  }
  bool redraw_ends = false;
  void about_to_wait(ActiveEventLoop&) { log.push_back("wait"); }
};

// The loop opens the window system on first need and routes its events to
// the handler in the same passes as the application's own.
TEST(FakeDesktopLoop, WindowEventsReachTheHandlerInTheLoopsPasses) {
  Handler h;
  EventLoop<int> loop([&]() -> base::Result<std::unique_ptr<Desktop>, std::string> {
    auto d = std::make_unique<FakeDesktop>();
    // The desktop exists only once the handler asks for it, so the pointer is taken here; the loop
    // owns the object.
    h.fake = d.get();
    return std::unique_ptr<Desktop>(std::move(d));
  });
  auto proxy = loop.create_proxy();
  h.proxy = &proxy;
  // Sent while the loop sleeps in the window system.
  std::thread sender([proxy] {
    // Gives the first pass time to end. Were 2 to arrive during it, "user 2" would be logged
    // before the first "wait" and the comparison would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)proxy.send(2);
  });
  loop.run(h);
  sender.join();
  // The new window's focus comes first in the first pass's window events;
  // the close request the second user event causes comes in the pass after.
  auto focused = "window " + std::to_string(WindowEvent(event::Focused{}).index());
  auto close = "window " + std::to_string(WindowEvent(event::CloseRequested{}).index());
  EXPECT_EQ(h.log, (std::vector<std::string>{focused, "user 1", "wait", "user 2", "wait", close,
                                             "user 0"}));
  // The window refers to its desktop, which the loop owns, and the handler is declared before the
  // loop and so destroyed after it. The window has to go first, by hand.
  h.window.reset();
}

// A redraw asked for while a pass handles its events comes in the next pass
// without another event to wake the loop: the last frame of a burst is drawn.
TEST(FakeDesktopLoop, ARedrawAskedForInAPassDoesNotWaitForAnotherEvent) {
  Handler h;
  h.redraw_ends = true;
  EventLoop<int> loop([&]() -> base::Result<std::unique_ptr<Desktop>, std::string> {
    auto d = std::make_unique<FakeDesktop>();
    h.fake = d.get();
    return std::unique_ptr<Desktop>(std::move(d));
  });
  auto proxy = loop.create_proxy();
  h.proxy = &proxy;
  // Queued before the loop runs; the handler can still use its window for 3 because the init event
  // creates it first.
  ASSERT_TRUE(proxy.send(3));
  // Only a late stop would wake a loop that waits.
  std::thread stop([proxy] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)proxy.send(0);
  });
  auto began = std::chrono::steady_clock::now();
  loop.run(h);
  // Measured before the join, which lasts the full two seconds of the sleeping thread.
  auto took = std::chrono::steady_clock::now() - began;
  stop.join();
  EXPECT_LT(took, std::chrono::seconds(1));
  auto redraw = "window " + std::to_string(WindowEvent(event::RedrawRequested{}).index());
  EXPECT_EQ(std::count(h.log.begin(), h.log.end(), redraw), 1);
  h.window.reset();
}

class FakeDesktopTest : public ::testing::Test {
 protected:
  struct Sink final : WindowEventSink {
    std::vector<std::pair<WindowId, WindowEvent>> events;
    void window_event(WindowId id, WindowEvent e) override { events.emplace_back(id, std::move(e)); }
  };
  // Dispatches everything queued but returns only one window's events; those of other windows are
  // dropped. Tests also call it to clear the events of creation.
  std::vector<WindowEvent> drain(WindowId id) {
    Sink sink;
    desktop.dispatch(sink);
    std::vector<WindowEvent> out;
    for (auto& [w, e] : sink.events) {
      if (w == id) out.push_back(std::move(e));
    }
    return out;
  }
  std::unique_ptr<Window> make(WindowAttributes a = {}) {
    auto w = desktop.create_window(a);
    EXPECT_TRUE(w);
    return std::move(*w);
  }
  // A fixture member, so it outlives the windows a test body holds.
  FakeDesktop desktop;
};

TEST_F(FakeDesktopTest, InputMethodPhasesReachTheFocusedWindowThatAllowsThem) {
  auto w = make();
  drain(w->id());
  EXPECT_FALSE(desktop.ime_preedit("n", {}));  // not allowed yet
  w->set_ime_allowed(true);
  // The pair counts bytes: 1 is the end of "n", 2 the end of "ni".
  ASSERT_TRUE(desktop.ime_preedit("n", std::make_pair(1, 1)));
  ASSERT_TRUE(desktop.ime_preedit("ni", std::make_pair(2, 2)));
  ASSERT_TRUE(desktop.ime_commit("你"));
  w->set_ime_allowed(false);
  using Kind = event::Ime::Kind;
  std::vector<std::tuple<Kind, std::string, std::optional<std::pair<std::size_t, std::size_t>>>> got;
  for (auto& e : drain(w->id())) {
    auto& ime = std::get<event::Ime>(e);
    got.emplace_back(ime.kind, ime.text, ime.cursor);
  }
  using P = std::optional<std::pair<std::size_t, std::size_t>>;
  // The refused preedit left no event. A commit first clears the composition with an empty
  // preedit, then delivers its text.
  EXPECT_EQ(got, (decltype(got){{Kind::enabled, "", P{}},
                                {Kind::preedit, "n", P{{1, 1}}},
                                {Kind::preedit, "ni", P{{2, 2}}},
                                {Kind::preedit, "", P{}},
                                {Kind::commit, "你", P{}},
                                {Kind::disabled, "", P{}}}));
  // A disabled window takes no input-method text.
  w->set_ime_allowed(true);
  // Input-method text is allowed again first, so the refusal can only come from the window being
  // disabled.
  w->set_enabled(false);
  EXPECT_FALSE(desktop.ime_commit("x"));
}

TEST_F(FakeDesktopTest, StackingBandsForeignWindowsAndTheForegroundLock) {
  auto a = make();
  auto b = make();
  WindowAttributes top;
  top.level = WindowLevel::always_on_top;
  top.active = false;
  // Far to the right, so the topmost window does not cover the point the cursor is moved to later.
  top.position = Point{1500, 0};
  top.inner_size = {100, 100};
  auto pinned = make(top);
  WindowId other = desktop.add_foreign_window({500, 500, 100, 100});
  // Created as a, b, pinned, other: each newcomer tops its own band, so the foreign window lands
  // above b but below the pinned one.
  EXPECT_EQ(desktop.stacking(), (std::vector<WindowId>{pinned->id(), other, b->id(), a->id()}));
  // A normal window cannot be put above an always-on-top one; the refusal leaves the order as it
  // was. Within a band, a moves to just above b and stays below the foreign window.
  EXPECT_FALSE(desktop.place_above(a->id(), pinned->id()));
  EXPECT_TRUE(desktop.place_above(a->id(), b->id()));
  EXPECT_EQ(desktop.stacking(), (std::vector<WindowId>{pinned->id(), other, a->id(), b->id()}));
  EXPECT_EQ(desktop.z_order_index(b->id()), 3u);

  desktop.move_cursor({550, 520});
  // The position is relative to the client area: 550 - 500 = 50 and 520 - 500 = 20.
  EXPECT_EQ(desktop.window_under_cursor(), (WindowUnderCursor{other, 50, 20}));

  desktop.focus(other);
  EXPECT_FALSE(desktop.foreground_is_ours());
  desktop.set_foreground_lock(true);
  EXPECT_FALSE(desktop.request_foreground(*a));
  EXPECT_TRUE(desktop.state(a->id()).attention);
  desktop.set_foreground_lock(false);
  EXPECT_TRUE(desktop.request_foreground(*a));
  EXPECT_EQ(desktop.foreground(), a->id());
  EXPECT_FALSE(desktop.state(a->id()).attention);
  // The journal is returned by value, so one copy is kept for both iterators of the search.
  auto journal = desktop.journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "request_user_attention " + std::to_string(a->id()) + " 0"),
            journal.end());
}

TEST_F(FakeDesktopTest, FramesAndAScriptedMoveSizeLoop) {
  desktop.set_frame_insets({5, 30, 5, 5});
  WindowAttributes at;
  at.position = Point{100, 50};
  at.inner_size = {300, 200};
  auto w = make(at);
  // Client area first, then the outer frame. The client starts at 100 + 5 and 50 + 30; the frame
  // measures 300 + 5 + 5 by 200 + 30 + 5.
  EXPECT_EQ(w->geometry(), (WindowGeometry{{105, 80, 300, 200}, {100, 50, 310, 235}}));
  drain(w->id());
  ASSERT_TRUE(w->begin_move_size(Window::ResizeEdge::south_east));
  EXPECT_TRUE(desktop.in_move_size(w->id()));
  // The first step keeps the origin and changes the size, the second does the reverse, so each
  // yields a single event.
  desktop.move_size_step(w->id(), {105, 80, 320, 210});
  desktop.move_size_step(w->id(), {115, 90, 320, 210});
  desktop.end_move_size_loop(w->id());
  auto events = drain(w->id());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<event::MoveSizeBegin>(events[0]));
  EXPECT_EQ(std::get<event::Resized>(events[1]).size, (Size{320, 210}));
  // Moved reports the outer corner, not the client's: 115 - 5 = 110 and 90 - 30 = 60.
  EXPECT_EQ(std::get<event::Moved>(events[2]).position, (Point{110, 60}));
  EXPECT_TRUE(std::holds_alternative<event::MoveSizeEnd>(events[3]));
  EXPECT_EQ(w->outer_position(), (Point{110, 60}));
}

// Windows belong to the main thread: a call from any other one stops the
// program where it is made.
TEST(FakeDesktopDeathTest, CallsFromAnotherThreadAbort) {
  // This style runs the test binary afresh for the child instead of continuing from a plain fork,
  // which suits a statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeDesktop desktop;
        auto w = desktop.create_window({});
        std::thread([&] { (*w)->set_title("elsewhere"); }).join();
      },
      "main thread");
}

}  // namespace
}  // namespace platform::window::testing
