// The X11 window system on a real X server with a window manager (openbox),
// read back from a connection of the test's own and driven through XTest.
#include "platform/window/x11_desktop.h"

// gtest before Xlib, whose macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard/xfixes_sequence.h"
#include "platform/event_loop.h"
#include "platform/window/testing/x11_server_view.h"

namespace platform::window {
namespace {

using namespace std::chrono_literals;

// Pairs an event with the window it was reported for, so one flat list keeps the order of arrival
// across windows.
struct Recorded {
  WindowId window;
  WindowEvent event;
};

// The sink each dispatch fills. Nothing is erased, so a query sees the whole history since the
// test began; a step that wants its own events notes the list's size first and reads from there.
class Recorder final : public WindowEventSink {
 public:
  void window_event(WindowId window, WindowEvent event) override {
    events.push_back({window, std::move(event)});
  }
  // Copies out the events of one kind for one window, oldest first. Events holding another
  // alternative give a null get_if and are skipped. The result is a copy, so it stays valid when
  // later passes grow the list, but it must be fetched again to see new events.
  template <typename T>
  std::vector<T> of(WindowId window) const {
    std::vector<T> out;
    for (const auto& r : events) {
      if (r.window != window) continue;
      if (auto* e = std::get_if<T>(&r.event)) out.push_back(*e);
    }
    return out;
  }
  // An index into this list serves as a mark: its size before an action is the index of the first
  // event that action can cause.
  std::vector<Recorded> events;
};


// Runs through the shell and blocks until xdotool exits, so no window system pass runs meanwhile;
// what it caused is seen at the next dispatch. The assertion ends this helper, not the test that
// called it.
void xdotool(const std::string& args) {
  std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Gives each test a fresh desktop, its windows, the record of events and a separate view of the
// server. Tests act through xdotool, XTest or the window's own methods, then pump until the effect
// shows, because the server and window manager answer in their own time.
class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can use the desktop
    // unchecked.
    auto d = open_x11_desktop();
    ASSERT_TRUE(d) << d.error();
    desktop = std::move(*d);
  }
  void TearDown() override {
    // Windows go first: the desktop must outlive every window it made.
    windows.clear();
    desktop.reset();
  }
  // Takes the attributes by value, so a test can change one set and make several windows from it.
  // The reference stays valid as more windows are made, since the vector moves the owning pointers
  // and not the windows.
  Window& make(WindowAttributes a) {
    auto w = desktop->create_window(a);
    EXPECT_TRUE(w) << w.error();
    windows.push_back(std::move(*w));
    return *windows.back();
  }
  // Runs passes of the window system until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // The steady clock keeps the limit right even if the wall clock is set during a test.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Dispatch comes before the check, so the condition is judged on what has just been
      // delivered.
      desktop->dispatch(events);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last pass, so that something arriving during the final sleep still counts.
    desktop->dispatch(events);
    return done();
  }
  // A condition that never holds makes the pump run for the full time. Used to give an unwanted
  // effect the chance to show, or the window manager time to act.
  void pump_for(std::chrono::milliseconds t) {
    pump_until([] { return false; }, t);
  }
  // The latest focus event decides; a window that has had none counts as unfocused.
  bool focused(WindowId w) {
    auto f = events.of<event::Focused>(w);
    return !f.empty() && f.back().focused;
  }
  // Waits twice: --sync until the window is active for the window manager, then the pump until our
  // own focus event is recorded. Callers first wait until the window is in the stacking order, so
  // the window manager knows it by then.
  void focus(Window& w) {
    xdotool("windowactivate --sync " + std::to_string(w.id()));
    ASSERT_TRUE(pump_until([&] { return focused(w.id()); })) << "no focus";
  }
  // The key events of a window after the last one recorded so far.
  std::vector<KeyEvent> keys_since(std::size_t mark, WindowId w) const {
    // The mark is an index into the recorded list, so presses and releases come back in the order
    // they arrived, without those of earlier steps.
    std::vector<KeyEvent> out;
    for (std::size_t i = mark; i < events.events.size(); ++i) {
      if (events.events[i].window != w) continue;
      if (auto* k = std::get_if<KeyEvent>(&events.events[i].event)) out.push_back(*k);
    }
    return out;
  }

  std::unique_ptr<Desktop> desktop;
  // Declared after the desktop, so it is also destroyed before it.
  std::vector<std::unique_ptr<Window>> windows;
  Recorder events;
  testing::X11ServerView server;
};

TEST_F(X11DesktopTest, NormalToolAndPopupWindowsCarryWhatWasSet) {
  WindowAttributes normal;
  normal.title = "editor";
  normal.inner_size = {400, 300};
  normal.position = Point{100, 120};
  normal.taskbar_id = "Marquen.Norla.0a1b2c3d4e5f.org.example.Editor";
  // Four bytes per pixel, 512 in all. The image is not square, so a swapped width and height would
  // show in the property read back below.
  normal.icon = RgbaImage{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 0xFF)};
  Window& main = make(normal);

  WindowAttributes tool;
  tool.title = "palette";
  tool.inner_size = {160, 240};
  tool.position = Point{600, 140};
  // The palette differs from the main window in type, level, frame and owner, and each of these is
  // read back from the server below.
  tool.type = WindowType::utility;
  tool.level = WindowLevel::always_on_top;
  tool.decorations = false;
  tool.resizable = false;
  tool.active = false;
  tool.owner = &main;
  Window& palette = make(tool);

  WindowAttributes popup;
  popup.inner_size = {200, 150};
  popup.position = Point{900, 160};
  popup.type = WindowType::popup_menu;
  popup.decorations = false;
  // The owner must come out as the transient-for hint, as with the palette.
  popup.owner = &main;
  popup.active = false;
  Window& menu = make(popup);

  // The window manager adds frames after a window is mapped, so the test waits for the listing and
  // for the frame to reach x = 100. The menu is not waited for, as it never enters the list.
  ASSERT_TRUE(pump_until([&] {
    auto s = server.stacking();
    return std::count(s.begin(), s.end(), main.id()) && std::count(s.begin(), s.end(), palette.id()) &&
           main.geometry() && main.geometry()->outer.x == 100;
  }));

  Display* d = server.d();
  (void)d;
  EXPECT_EQ(server.atom_names(main.id(), "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NORMAL"});
  EXPECT_EQ(server.atom_names(palette.id(), "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
  EXPECT_EQ(server.atom_names(menu.id(), "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_POPUP_MENU"});

  // Zero stands for no owner.
  EXPECT_EQ(server.transient_for(main.id()), 0u);
  EXPECT_EQ(server.transient_for(palette.id()), main.id());
  EXPECT_EQ(server.transient_for(menu.id()), main.id());

  auto id = std::string("Marquen.Norla.0a1b2c3d4e5f.org.example.Editor");
  // The taskbar id becomes both halves of WM_CLASS, instance and class. The palette sets none and
  // gets the program's default in both.
  EXPECT_EQ(server.wm_class(main.id()), std::make_pair(id, id));
  EXPECT_EQ(server.wm_class(palette.id()),
            std::make_pair(std::string("marquen-norla-desktop"), std::string("marquen-norla-desktop")));

  // _NET_WM_ICON: width, height, then the pixels.
  auto icon = server.cardinals(main.id(), "_NET_WM_ICON", XA_CARDINAL);
  // Two numbers for the size and one per pixel: 2 + 128 = 130 entries.
  ASSERT_EQ(icon.size(), 2u + 16 * 8);
  EXPECT_EQ(icon[0], 16u);
  EXPECT_EQ(icon[1], 8u);

  auto states = server.atom_names(palette.id(), "_NET_WM_STATE");
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
  // The main window is checked too, so a state put on every window would be caught.
  auto main_states = server.atom_names(main.id(), "_NET_WM_STATE");
  EXPECT_EQ(std::find(main_states.begin(), main_states.end(), "_NET_WM_STATE_ABOVE"), main_states.end());

  // The frame goes to the asked point at creation; the client area sits the
  // frame extents inside it.
  auto g = main.geometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->outer.x, 100);
  EXPECT_EQ(g->outer.y, 120);
  // The geometry we report must agree with what the server says, not just with what was asked for.
  EXPECT_EQ(server.client_rect(main.id()), g->client);
  EXPECT_EQ(g->client.width, 400u);
  EXPECT_EQ(g->client.height, 300u);
  // The size asked for is that of the client area; the frame adds to it, so the outer width is
  // larger.
  EXPECT_GT(g->outer.width, g->client.width);
  // Unmanaged: exactly where it was put, never in the stacking order.
  EXPECT_EQ(server.client_rect(menu.id()), (Rect{900, 160, 200, 150}));
  EXPECT_FALSE(desktop->z_order_index(menu.id()));
  EXPECT_EQ(server.client_rect(palette.id()).width, 160u);

  // Later moves put the frame where asked, too.
  main.set_outer_position({300, 200});
  // The move is a request the window manager carries out later, so the new position is polled for.
  ASSERT_TRUE(pump_until([&] { return main.outer_position() == Point{300, 200}; }))
      << main.outer_position()->x << "," << main.outer_position()->y;
  EXPECT_FALSE(events.of<event::Moved>(main.id()).empty());
}

// Index 0 is the top of the stack. Three normal windows and one always-on-top window give two
// bands, and reordering may happen within a band but not across them.
TEST_F(X11DesktopTest, PlaceAboveReordersTheStackWithinOneBand) {
  WindowAttributes a;
  a.inner_size = {200, 200};
  a.position = Point{50, 50};
  a.title = "a";
  Window& first = make(a);
  a.title = "b";
  a.position = Point{400, 50};
  Window& second = make(a);
  a.title = "c";
  a.position = Point{750, 50};
  Window& third = make(a);
  // Copied from the last normal window, so level, title and position are all that differ.
  WindowAttributes top = a;
  top.title = "top";
  top.level = WindowLevel::always_on_top;
  top.position = Point{1100, 50};
  Window& pinned = make(top);
  auto index = [&](const Window& w) { return desktop->z_order_index(w.id()); };
  ASSERT_TRUE(pump_until([&] { return index(first) && index(second) && index(third) && index(pinned); }));
  // Each new window is put above the earlier ones of its band, so the start order from the top is
  // pinned, third, second, first.
  ASSERT_TRUE(pump_until([&] { return *index(third) < *index(second) && *index(second) < *index(first); }));
  EXPECT_EQ(index(pinned), 0u);

  // Snapshot from the server: the two refused calls and the one with nothing to do must leave it
  // as it is.
  auto before = server.stacking();
  // Different bands: nothing is asked.
  EXPECT_FALSE(desktop->place_above(first.id(), pinned.id()));
  EXPECT_FALSE(desktop->place_above(pinned.id(), third.id()));
  // Already there.
  EXPECT_TRUE(desktop->place_above(third.id(), second.id()));
  // Leaves time for a restack request to take effect, so an unchanged order means that none was
  // sent.
  pump_for(200ms);
  EXPECT_EQ(server.stacking(), before);

  // The bottom one goes between the other two.
  ASSERT_TRUE(desktop->place_above(first.id(), second.id()));
  // An index one smaller means directly above: first goes from 3 to 2, and second is pushed from 2
  // to 3.
  ASSERT_TRUE(pump_until([&] { return *index(first) + 1 == *index(second); }));
  auto s = server.stacking();
  // Position in the server's list, which also starts at the top. A window that is absent would
  // give the list's size and fail the comparison.
  auto at = [&](WindowId w) { return std::find(s.begin(), s.end(), w) - s.begin(); };
  EXPECT_EQ(at(pinned.id()), 0);
  EXPECT_EQ(at(third.id()), 1);
  EXPECT_EQ(at(first.id()), 2);
  EXPECT_EQ(at(second.id()), 3);
  // An id that belongs to no window gives no index.
  EXPECT_FALSE(desktop->z_order_index(12345));
}

TEST_F(X11DesktopTest, KeysArriveWithCodesKeysymsAndText) {
  WindowAttributes a;
  a.inner_size = {300, 200};
  a.position = Point{200, 200};
  Window& w = make(a);
  ASSERT_TRUE(pump_until([&] { return w.is_visible() && desktop->z_order_index(w.id()); }));
  focus(w);
  // Input methods are allowed throughout, so the last step can show that plain typing is still not
  // taken for a commit.
  w.set_ime_allowed(true);
  using K = Key::Kind;
  // The parts of a key event compared here: the physical key, the X keysym, the logical key and
  // the text typed.
  struct Press {
    std::string code;
    std::uint32_t keysym;
    Key key;
    std::string text;
  };
  auto presses = [&](std::size_t mark) {
    std::vector<Press> out;
    for (auto& k : keys_since(mark, w.id())) {
      if (k.pressed) out.push_back({k.code, k.keysym, k.key, k.text});
    }
    return out;
  };
  // Counts releases by adding one for each event that is not a press.
  auto releases = [&](std::size_t mark) {
    std::size_t n = 0;
    for (auto& k : keys_since(mark, w.id())) n += !k.pressed;
    return n;
  };
  // The code names the physical key and stays KeyA with or without Shift, while the keysym goes
  // from 0x61 to 0x41 and the text from a to A. Modifier keys give a named key and no text.
  struct Case {
    std::string keys;
    std::vector<Press> expected;
  } cases[] = {
      {"key a", {{"KeyA", 0x61, {K::character, "a"}, "a"}}},
      {"key shift+a",
       {{"ShiftLeft", 0xFFE1, {K::named, "Shift"}, ""}, {"KeyA", 0x41, {K::character, "A"}, "A"}}},
      {"key Super_L", {{"MetaLeft", 0xFFEB, {K::named, "Meta"}, ""}}},
  };
  for (const auto& c : cases) {
    // Taken before the keys are sent, so events of earlier cases don't count.
    std::size_t mark = events.events.size();
    xdotool(c.keys);
    std::size_t n = c.expected.size();
    // Waits for releases rather than presses: a release follows its press, so for shift+a two
    // releases mean both presses are in and nothing is left over for the next case.
    ASSERT_TRUE(pump_until([&] { return releases(mark) >= n; })) << c.keys;
    auto got = presses(mark);
    ASSERT_EQ(got.size(), n) << c.keys;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(got[i].code, c.expected[i].code) << c.keys;
      EXPECT_EQ(got[i].keysym, c.expected[i].keysym) << c.keys;
      EXPECT_EQ(got[i].key, c.expected[i].key) << c.keys;
      EXPECT_EQ(got[i].text, c.expected[i].text) << c.keys;
    }
    for (auto& k : keys_since(mark, w.id())) EXPECT_FALSE(k.synthetic || k.repeat);
  }
  // A held key repeats as presses marked repeat, with one release at the end.
  {
    std::size_t mark = events.events.size();
    xdotool("keydown b sleep 0.9 keyup b");
    ASSERT_TRUE(pump_until([&] { return releases(mark) >= 1; }));
    auto keys = keys_since(mark, w.id());
    // The first press, at least one repeat and the release.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_FALSE(keys.front().repeat);
    // Skips the first and last events, which are the original press and the release; each one
    // between must be a repeat.
    for (std::size_t i = 1; i + 1 < keys.size(); ++i) {
      EXPECT_TRUE(keys[i].pressed && keys[i].repeat) << i;
      EXPECT_EQ(keys[i].code, "KeyB");
    }
    EXPECT_FALSE(keys.back().pressed);
  }

  // The shift press is reported as a modifier change too.
  auto mods = events.of<event::ModifiersChanged>(w.id());
  EXPECT_TRUE(std::any_of(mods.begin(), mods.end(), [](auto& m) { return m.modifiers.shift; }));

  // xdotool turns Num Lock on for the keypad key.
  {
    std::size_t mark = events.events.size();
    xdotool("key KP_5");
    ASSERT_TRUE(pump_until([&] {
      // Num Lock's own key events may be in the record too, so this waits for the keypad key and
      // then for as many releases as presses. Otherwise a late release could count towards the
      // next step.
      for (auto& p : presses(mark)) if (p.code == "Numpad5") return releases(mark) >= presses(mark).size();
      return false;
    }));
    auto got = presses(mark);
    auto kp = std::find_if(got.begin(), got.end(), [](auto& p) { return p.code == "Numpad5"; });
    ASSERT_NE(kp, got.end());
    // With Num Lock on the key gives the keypad digit's keysym, and the logical key is the
    // character it types.
    EXPECT_EQ(kp->keysym, 0xFFB5u);
    EXPECT_EQ(kp->key, (Key{K::character, "5"}));
    EXPECT_TRUE(desktop->lock_states().num_lock);
  }

  // Caps Lock turned on and off again: each key sees the state its press set.
  for (bool on : {true, false}) {
    std::size_t mark = events.events.size();
    xdotool("key Caps_Lock");
    ASSERT_TRUE(pump_until([&] { return releases(mark) >= 1; }));
    // The first round turns Caps Lock on and the second off, so the step after this starts without
    // it.
    EXPECT_EQ(desktop->lock_states().caps_lock, on);
  }

  // Characters outside the keymap: a spare key is bound to each for one
  // press, as typing tools do (xdotool's type unbinds before a client can
  // read the mapping, so the binding is held here until the key arrived).
  {
    std::size_t mark = events.events.size();
    Display* d = server.d();
    int min = 0, max = 0, per = 0;
    // The mapping is one flat array with a row of per keysyms for each keycode, starting at min,
    // so keycode k has its row at (k - min) * per.
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    int spare = 0;
    // Searches from the highest keycode down for a row with no keysyms at all. X keycodes start at
    // 8, so 0 can mean that none was found.
    for (int k = max; k >= min && !spare; --k) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(k - min) * per + i] == NoSymbol;
      if (empty) spare = k;
    }
    XFree(map);
    ASSERT_NE(spare, 0);
    std::size_t typed = 0;
    // Keysyms for Unicode characters are 0x1000000 plus the code point, so 0x1004F60 is U+4F60 and
    // 0x100597D is U+597D.
    for (KeySym sym : {KeySym{0x1004F60}, KeySym{0x100597D}}) {
      // The same keysym at both levels, so the character doesn't depend on Shift.
      KeySym bound[2] = {sym, sym};
      XChangeKeyboardMapping(d, spare, 2, bound, 1);
      // Makes the server take the new mapping before the key events are sent.
      XSync(d, False);
      XTestFakeKeyEvent(d, static_cast<unsigned>(spare), True, CurrentTime);
      XTestFakeKeyEvent(d, static_cast<unsigned>(spare), False, CurrentTime);
      XSync(d, False);
      ++typed;
      // One release more per round. The key must have arrived before the binding is removed below,
      // since the client looks the character up in the mapping.
      ASSERT_TRUE(pump_until([&] { return releases(mark) >= typed; }));
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, spare, 2, none, 1);
      XSync(d, False);
    }
    auto got = presses(mark);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].keysym, 0x1004F60u);
    EXPECT_EQ(got[0].key, (Key{K::character, "你"}));
    EXPECT_EQ(got[0].text, "你");
    EXPECT_EQ(got[1].keysym, 0x100597Du);
    EXPECT_EQ(got[1].key, (Key{K::character, "好"}));
    // Typed text is not an input method's commit.
    auto ime = events.of<event::Ime>(w.id());
    // Allowing the input method has to be reported as enabled, and that event must come first.
    ASSERT_FALSE(ime.empty());
    EXPECT_EQ(ime[0].kind, event::Ime::Kind::enabled);
    EXPECT_TRUE(std::none_of(ime.begin(), ime.end(),
                             [](auto& e) { return e.kind == event::Ime::Kind::commit; }));
  }
}

// Input is aimed at the right window while the left one holds the focus, so delivery must follow
// the pointer and not the focus.
TEST_F(X11DesktopTest, PointerClicksOnAnUnfocusedWindowAndWheelSteps) {
  WindowAttributes a;
  a.inner_size = {300, 200};
  a.position = Point{100, 100};
  Window& left = make(a);
  a.position = Point{600, 100};
  Window& right = make(a);
  ASSERT_TRUE(pump_until([&] { return desktop->z_order_index(left.id()) && desktop->z_order_index(right.id()); }));
  focus(left);
  auto rg = right.geometry();
  ASSERT_TRUE(rg);
  // Screen coordinates: the client area's corner plus (40, 30), which the window must then report
  // as its own position.
  xdotool("mousemove " + std::to_string(rg->client.x + 40) + " " + std::to_string(rg->client.y + 30));
  ASSERT_TRUE(pump_until([&] { return !events.of<event::PointerMoved>(right.id()).empty(); }));
  auto under = desktop->window_under_cursor();
  ASSERT_TRUE(under);
  EXPECT_EQ(*under, (WindowUnderCursor{right.id(), 40, 30}));
  // The same point, seen from the desktop in screen coordinates.
  EXPECT_EQ(desktop->cursor_position(), (Point{rg->client.x + 40, rg->client.y + 30}));

  // The first click on the unfocused window reaches it.
  xdotool("click 1");
  // One click is two events, a press and a release.
  ASSERT_TRUE(pump_until([&] { return events.of<event::PointerButton>(right.id()).size() >= 2; }));
  auto buttons = events.of<event::PointerButton>(right.id());
  EXPECT_EQ(buttons[0].button, 1);
  EXPECT_TRUE(buttons[0].pressed);
  EXPECT_EQ(buttons[0].position, (Point{40, 30}));
  EXPECT_FALSE(buttons[1].pressed);

  // X reports a wheel step up as a click of button 4. It must come out as a single wheel event,
  // not as one for the press and another for the release.
  xdotool("click 4");
  ASSERT_TRUE(pump_until([&] { return !events.of<event::Wheel>(right.id()).empty(); }));
  auto wheel = events.of<event::Wheel>(right.id());
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(wheel[0].y, 1.0);
  EXPECT_EQ(wheel[0].x, 0.0);

  // Covered wholly by another window: occluded until uncovered.
  WindowAttributes cover;
  cover.inner_size = {500, 400};
  // Starts 50 left of and above the frame and is 500 by 400, so it reaches 450 and 350 past the
  // frame's corner, more than the 300 by 200 window and its borders need. Without a frame of its
  // own it covers just that area.
  cover.position = Point{rg->outer.x - 50, rg->outer.y - 50};
  cover.decorations = false;
  auto covering = desktop->create_window(cover);
  ASSERT_TRUE(covering);
  // The latest report decides, so the same check serves for covering and uncovering.
  auto occluded = [&](bool want) {
    auto o = events.of<event::Occluded>(right.id());
    return !o.empty() && o.back().occluded == want;
  };
  ASSERT_TRUE(pump_until([&] { return occluded(true); }));
  // Destroys the covering window. It was kept out of the fixture's list so that it can go in the
  // middle of the test.
  covering->reset();
  ASSERT_TRUE(pump_until([&] { return occluded(false); }));

  // A disabled window gets no input.
  right.set_enabled(false);
  xdotool("click 1");
  pump_for(300ms);
  // Still the press and release of the first click, though the pointer hasn't moved off the
  // window.
  EXPECT_EQ(events.of<event::PointerButton>(right.id()).size(), 2u);
}

TEST_F(X11DesktopTest, DesktopQueriesAndCursors) {
  auto monitors = desktop->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_TRUE(monitors[0].primary);
  // The test needs a 1920 by 1080 screen at the origin and a scale of 1 to start with.
  EXPECT_EQ(monitors[0].bounds, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors[0].scale, 1.0);

  RgbaImage image{2, 2, std::vector<std::uint8_t>(16, 0x80)};
  // The hot spot must lie inside the image: in a 2 by 2 image (1, 1) is the last pixel and (2, 0)
  // is one past the right edge. The pixel data must also fit the size, 16 bytes and not 15, and an
  // empty image is refused.
  EXPECT_TRUE(desktop->create_cursor(image, {1, 1}));
  EXPECT_FALSE(desktop->create_cursor(image, {2, 0}));
  EXPECT_FALSE(desktop->create_cursor(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}, {0, 0}));
  EXPECT_FALSE(desktop->create_cursor(RgbaImage{0, 0, {}}, {0, 0}));

  WindowAttributes a;
  a.inner_size = {200, 100};
  a.position = Point{300, 300};
  Window& w = make(a);
  a.position = Point{800, 300};
  Window& other = make(a);
  ASSERT_TRUE(pump_until([&] {
    return desktop->z_order_index(w.id()).has_value() && desktop->z_order_index(other.id()).has_value();
  }));
  focus(w);
  EXPECT_EQ(desktop->foreground(), w.id());
  EXPECT_TRUE(desktop->foreground_is_ours());
  // Asking for the foreground while already holding it succeeds.
  EXPECT_TRUE(desktop->request_foreground(w));

  // X11 cursors are premultiplied: a half-transparent red pixel must reach
  // the server as half red.
  RgbaImage shape{3, 2, std::vector<std::uint8_t>(24, 0)};
  // Pixels are RGBA bytes, so this sets red and the next line alpha. Premultiplied, red becomes
  // 255 * 128 / 255 = 128, which gives 0x80800000 as ARGB.
  shape.pixels[0] = 255;
  shape.pixels[3] = 128;
  auto cursor = desktop->create_cursor(shape, {2, 1});
  ASSERT_TRUE(cursor) << cursor.error();
  w.set_cursor(*cursor);
  auto g = w.geometry();
  xdotool("mousemove " + std::to_string(g->client.x + 50) + " " + std::to_string(g->client.y + 50));
  // The server shows a window's cursor while the pointer is in it, so the image is read after the
  // pointer has entered.
  ASSERT_TRUE(pump_until([&] { return !events.of<event::PointerEntered>(w.id()).empty(); }));
  pump_for(50ms);
  XFixesCursorImage* seen = XFixesGetCursorImage(server.d());
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->width, 3);
  EXPECT_EQ(seen->height, 2);
  EXPECT_EQ(seen->xhot, 2);
  EXPECT_EQ(seen->yhot, 1);
  // ARGB in the low 32 bits of each long.
  EXPECT_EQ(static_cast<std::uint32_t>(seen->pixels[0]), 0x80800000u);
  // A fully transparent pixel stays all zero.
  EXPECT_EQ(static_cast<std::uint32_t>(seen->pixels[1]), 0u);
  XFree(seen);
  w.set_cursor(CursorIcon::text);

  // Held buttons, the back and forward ones (8, 9) included.
  for (unsigned button : {1u, 8u, 9u}) {
    XTestFakeButtonEvent(server.d(), button, True, CurrentTime);
    // XTest requests wait in Xlib's buffer; without the flush the server might not see the press
    // while the loop below polls.
    XFlush(server.d());
    ASSERT_TRUE(pump_until([&] {
      auto b = desktop->button_states();
      // The first field follows button 1, the fourth button 8 and the fifth button 9.
      return b == ButtonStates{button == 1, false, false, button == 8, button == 9};
    })) << "button " << button;
    XTestFakeButtonEvent(server.d(), button, False, CurrentTime);
    XFlush(server.d());
    // The button must be seen as up before the next goes down, as each round expects exactly one
    // held.
    ASSERT_TRUE(pump_until([&] { return desktop->button_states() == ButtonStates{}; }));
  }

  // An unfocused window asks for attention with the urgency hint.
  other.request_user_attention(UserAttention::informational);
  ASSERT_TRUE(pump_until([&] {
    // Null until the window has hints. Each poll gets a new copy, which has to be freed.
    XWMHints* h = XGetWMHints(server.d(), other.id());
    bool urgent = h && (h->flags & XUrgencyHint);
    if (h) XFree(h);
    return urgent;
  }));

  // A new Xft.dpi scales every window.
  ASSERT_EQ(std::system("echo 'Xft.dpi: 144' | xrdb -merge"), 0);
  ASSERT_TRUE(pump_until([&] { return !events.of<event::ScaleFactorChanged>(other.id()).empty(); }));
  EXPECT_EQ(events.of<event::ScaleFactorChanged>(w.id()).at(0).scale, 1.5);
  EXPECT_EQ(w.scale_factor(), 1.5);
  EXPECT_EQ(desktop->monitors().at(0).scale, 1.5);
  ASSERT_TRUE(desktop->window_under_cursor());
  EXPECT_EQ(*desktop->window_under_cursor(), (WindowUnderCursor{w.id(), 33, 33}));  // 50 / 1.5
  // The resource belongs to the server, not to this test, so it is set back for whatever runs
  // next.
  ASSERT_EQ(std::system("echo 'Xft.dpi: 96' | xrdb -merge"), 0);
  ASSERT_TRUE(pump_until([&] { return w.scale_factor() == 1.0; }));

  w.set_visible(false);
  // Hiding a window is reported as occlusion, just like being covered.
  ASSERT_TRUE(pump_until([&] {
    auto o = events.of<event::Occluded>(w.id());
    return !o.empty() && o.back().occluded;
  }));
  // The window manager drops it from the stacking list in its own time.
  EXPECT_TRUE(pump_until([&] { return !desktop->z_order_index(w.id()); }));
  w.request_redraw();
  desktop->dispatch(events);
  EXPECT_FALSE(events.of<event::RedrawRequested>(w.id()).empty());
}

// The window manager's move loop, started from a press in the window, is
// bracketed by begin and end; the window lands where the pointer took it.
TEST_F(X11DesktopTest, MoveLoopBeginsAndEndsAroundTheWindowManagersMove) {
  WindowAttributes a;
  a.inner_size = {300, 200};
  a.position = Point{200, 200};
  Window& w = make(a);
  ASSERT_TRUE(pump_until([&] { return desktop->z_order_index(w.id()).has_value(); }));
  focus(w);
  auto g = w.geometry();
  ASSERT_TRUE(g);
  // The middle of the client area, well away from the frame's borders.
  Point start{g->client.x + 150, g->client.y + 100};
  // The button stays down after xdotool exits; the window manager's move goes on while it is held.
  xdotool("mousemove " + std::to_string(start.x) + " " + std::to_string(start.y) + " mousedown 1");
  ASSERT_TRUE(pump_until([&] { return !events.of<event::PointerButton>(w.id()).empty(); }));
  // No edge means a move rather than a resize.
  ASSERT_TRUE(w.begin_move_size(Window::ResizeEdge::none));
  desktop->dispatch(events);
  ASSERT_EQ(events.of<event::MoveSizeBegin>(w.id()).size(), 1u);
  // Gives the window manager time to take over the pointer before it starts to move.
  pump_for(100ms);
  // Four steps of (25, 10) add up to (100, 40), the shift checked at the end.
  for (int step = 1; step <= 4; ++step) {
    xdotool("mousemove " + std::to_string(start.x + 25 * step) + " " + std::to_string(start.y + 10 * step));
    pump_for(30ms);
  }
  xdotool("mouseup 1");
  ASSERT_TRUE(pump_until([&] { return !events.of<event::MoveSizeEnd>(w.id()).empty(); }));
  // The final position may arrive after the end of the loop, so it is waited for separately.
  ASSERT_TRUE(pump_until([&] { return w.geometry()->client.x == g->client.x + 100; }))
      << w.geometry()->client.x << " from " << g->client.x;
  EXPECT_EQ(w.geometry()->client.y, g->client.y + 40);
  EXPECT_FALSE(events.of<event::Moved>(w.id()).empty());
  EXPECT_EQ(events.of<event::MoveSizeEnd>(w.id()).size(), 1u);
}

// Another program's copy and ours both move the change counter; the text
// goes both ways.
TEST_F(X11DesktopTest, ClipboardTextAndItsChangeCounter) {
  auto watch = clipboard::watch_x11_clipboard();
  ASSERT_TRUE(watch) << watch.error();
  auto& seq = **watch;
  std::uint64_t start = seq.sequence();
  EXPECT_GE(start, 1u);
  ASSERT_EQ(std::system("printf 'from xclip' | xclip -selection clipboard -i"), 0);
  // Any growth will do: the counter says that something changed, not how many copies were made.
  ASSERT_TRUE(pump_until([&] { return seq.sequence() > start; }));
  auto& board = desktop->text_clipboard();
  EXPECT_EQ(board.text(), "from xclip");
  std::uint64_t after_xclip = seq.sequence();
  ASSERT_TRUE(board.set_text("ours 你好"));
  ASSERT_TRUE(pump_until([&] { return seq.sequence() > after_xclip; }));
  // xclip asks us for it: the loop must keep running to answer.
  std::string pasted;
  // Tells the pump when to stop. The pasted text itself is read after the join, so it needs no
  // lock.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    FILE* p = popen("xclip -selection clipboard -o", "r");
    char buf[256];
    // If xclip can't be started the text stays empty and the comparison below fails.
    std::size_t n = p ? fread(buf, 1, sizeof buf, p) : 0;
    pasted.assign(buf, n);
    if (p) pclose(p);
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  // Joined after the pump: joining first would block this thread while xclip waits for its answer.
  reader.join();
  EXPECT_EQ(pasted, "ours 你好");
  // Reading our own copy back works as well as reading another program's.
  EXPECT_EQ(board.text(), "ours 你好");
}

// ------------------------------------------------------- the event loop

struct LoopHandler {
  // May be left empty; it is tested before the call.
  std::function<void(ActiveEventLoop&)> on_init;
  // Called without a test, so it must be set before the loop runs: an empty std::function throws.
  std::function<void(ActiveEventLoop&, int)> on_event;
  void new_events(ActiveEventLoop& loop, StartCause cause) {
    if (cause == StartCause::init && on_init) on_init(loop);
  }
  void window_event(ActiveEventLoop&, WindowId, WindowEvent) {}
  void user_event(ActiveEventLoop& loop, int e) { on_event(loop, e); }
  void about_to_wait(ActiveEventLoop&) {}
};

TEST(X11EventLoop, ProxySendsFromOtherThreadsWakeTheLoopAndArriveOnceInOrder) {
  EventLoop<int> loop;
  auto proxy = loop.create_proxy();
  std::unique_ptr<Window> window;
  constexpr int kSenders = 4, kEach = 10000;
  // The number expected next from each sender; a lost, repeated or swapped value breaks the match.
  std::vector<int> next(kSenders, 0);
  int received = 0;
  bool in_order = true;
  std::vector<std::thread> senders;
  LoopHandler h;
  h.on_init = [&](ActiveEventLoop& active) {
    auto d = active.desktop();
    ASSERT_TRUE(d) << d.error();
    auto w = (*d)->create_window(WindowAttributes{});
    ASSERT_TRUE(w) << w.error();
    // Kept outside the handler so that the window lives for the whole run.
    window = std::move(*w);
    // A lone send wakes the loop sleeping in the window system.
    senders.emplace_back([proxy] {
      // Time for the loop to go to sleep, so that the send has to wake it.
      std::this_thread::sleep_for(100ms);
      (void)proxy.send(-1);
    });
  };
  h.on_event = [&](ActiveEventLoop& active, int e) {
    // The lone send has arrived and now starts the senders, which all push at once.
    if (e == -1) {
      for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([proxy, t] {
          // The value carries both sender and position: sender 2's item 345 is sent as 20345, and
          // the handler gets 2 and 345 back by division and remainder.
          for (int i = 0; i < kEach; ++i) ASSERT_TRUE(proxy.send(t * kEach + i));
        });
      }
      return;
    }
    int sender = e / kEach, seq = e % kEach;
    // Order is promised per sender, not between senders. Once false it stays false.
    in_order = in_order && seq == next[sender];
    next[sender] = seq + 1;
    // The loop is left when all 40000 values are in.
    if (++received == kSenders * kEach) active.exit();
  };
  loop.run(h);
  // The first thread and the four senders; the list no longer grows once the loop has returned.
  for (auto& s : senders) s.join();
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_TRUE(in_order);
  for (int n : next) EXPECT_EQ(n, kEach);
  window.reset();
}

}  // namespace
}  // namespace platform::window

namespace platform::window {
namespace {

// A server of the child's own, so the test's display lives on.
pid_t start_private_server() {
  // The server writes its display number into this pipe, so the parent learns the number and also
  // that the server has come up.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The write end stays open across exec, and its number is passed as an argument.
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-displayfd", fd.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char number[16] = {};
  // Blocks until the server writes. The parent has closed its own write end, so if the child exits
  // without writing, the read returns 0 instead of hanging.
  ssize_t n = ::read(fds[0], number, sizeof number - 1);
  ::close(fds[0]);
  if (n <= 0) return -1;
  std::string display = ":" + std::string(number, static_cast<std::size_t>(n));
  // Cuts the newline after the number: ":99" followed by a newline becomes ":99".
  display.erase(display.find_last_not_of("\n") + 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  return pid;
}

TEST(X11DisplayLoss, EndsTheProgramWithOneLineInsteadOfCrashing) {
  // Runs the child by starting the test program anew instead of just forking, so it doesn't
  // inherit the state of threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the outcomes apart: 3 for no server, 4 for no display opened, 5 for a loop
  // that outlived the loss. Code 1 together with the message on stderr is what passes.
  EXPECT_EXIT(
      {
        // Xvfb servers starting side by side can race for a display number:
        // the one named may have been given up, so a failed open starts again.
        pid_t server = -1;
        std::optional<decltype(open_x11_desktop())> desktop;
        for (int attempt = 0; attempt < 5 && !(desktop && *desktop); ++attempt) {
          // From the second attempt on, the server of the failed one is ended and reaped first.
          if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
          }
          server = start_private_server();
          if (server <= 0) std::_Exit(3);
          // Opens the display that start_private_server has just put into the environment.
          desktop.emplace(open_x11_desktop());
        }
        if (!*desktop) std::_Exit(4);
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        for (int i = 0; i < 200; ++i) {
          // Up to 200 passes 10 ms apart give about two seconds for the loss to be noticed. The
          // program should end in one of them, so the recorded events are never looked at.
          Recorder sink;
          (**desktop)->dispatch(sink);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(1), "the X display connection was lost");
}

}  // namespace
}  // namespace platform::window
