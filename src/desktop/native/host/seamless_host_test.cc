/*
 * Drives the window host with session events and local input, and checks what it sends back and
 * what it does to a fake desktop. apply() hands the host a session event and event() injects a
 * window event; both then pump the desktop, whose queued events return to the host through
 * window_event(). What the host sends lands in one queue, which drain(), inputs() and
 * window_messages() empty, so a test first drains what its setup left there. Time is a manual
 * clock, and work the host leaves for the end of a loop turn happens when a test calls
 * about_to_wait().
 */
#include "desktop/native/host/seamless_host.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/testing/log_capture.h"
#include "base/testing/manual_clock.h"
#include "desktop/native/host/testing/recording_presenter.h"
#include "platform/window/testing/fake_desktop.h"
#include "desktop/session/draw/testing/encode_images.h"

namespace desktop::native::host {
namespace {

namespace sev = session::seamless_event;
namespace hev = session::host_event;
using platform::window::testing::FakeDesktop;
using testing::RecordingPresenter;
using Rectangle = ::marquen::norla::virtualdesktop::v1::Rectangle;

// Tests count on the default geometry: a client at x 100 and 400 wide. Moved by 30 it reports x
// 130, and a pointer at x 550 is outside it. The resize counter stays at its default unless a test
// sets one.
wv1::Window record(std::uint64_t id, Rectangle geometry = {100, 100, 400, 300}) {
  wv1::Window w;
  w.window_id = id;
  w.geometry = geometry;
  w.title = "Editor";
  w.desktop_file_id = "org.example.Editor.desktop";
  w.allowed_actions = {static_cast<wv1::WindowAction>(2), static_cast<wv1::WindowAction>(10)};
  return w;
}

// Fills in code, key and state and leaves the rest at their defaults, so a keysym a test expects
// from such an event has to be worked out from the code and the key.
pw::KeyEvent key(std::string code, pw::Key k, bool pressed = true) {
  pw::KeyEvent e;
  e.code = std::move(code);
  e.key = std::move(k);
  e.pressed = pressed;
  return e;
}

pw::Key chars(std::string s) { return {pw::Key::Kind::character, std::move(s)}; }

// The desktop's drag and drop as the host uses it.
struct RecordingDrags final : NativeDrags {
  // Kept apart from the fake and shared by pointer: the host owns the fake and destroys it, while
  // a test still reads the record afterwards, as the drag test does after host.reset().
  struct Seen {
    std::vector<pw::WindowId> windows;
    std::vector<std::string> started;
    bool start_succeeds = true;
    // A test clears this by hand to play a drag that ended by itself; an end asked for by the host
    // also counts in `ended`.
    bool running = false;
    int ended = 0;
    // 0 stands for a drag started without an icon window.
    pw::WindowId icon = 0;
    std::vector<pw::WindowId> attached;
    // Empty until the host says something, so that "never told" differs from "told no".
    std::optional<bool> takes_files;
  };
  explicit RecordingDrags(std::shared_ptr<Seen> seen) : seen(std::move(seen)) {}
  void window_added(std::uint64_t, const pw::Window& w, std::function<std::uint64_t()>) override {
    seen->windows.push_back(w.id());
  }
  // Removal takes the id out again, so `windows` holds the drop targets of the moment, not a
  // history.
  void window_removed(const pw::Window& w) override { std::erase(seen->windows, w.id()); }
  bool start_drag(const pw::Window&, const session::DragSourceAnswer& answer, const pw::Window* icon) override {
    if (!seen->start_succeeds) return false;
    seen->icon = icon ? icon->id() : 0;
    seen->started.push_back(answer.response.start()->drag_id);
    seen->running = true;
    return true;
  }
  void attach_drag_image(const pw::Window& icon) override { seen->attached.push_back(icon.id()); }
  bool drag_running() const override { return seen->running; }
  void end_drag() override {
    ++seen->ended;
    seen->running = false;
  }
  void set_takes_files(bool takes_files) override { seen->takes_files = takes_files; }
  std::shared_ptr<Seen> seen;
};

// Is itself the desktop's event sink: pump() passes *this to dispatch(), which calls back into
// window_event().
struct Fixture : ::testing::Test, pw::WindowEventSink {
  Fixture() {
    auto [tx, rx] = base::unbounded<HostEvent>();
    receiver = std::move(rx);
    // Kept so that with_drags() can build another host on the same queue; the receiver then hears
    // that one too.
    sender = tx;
    SeamlessHost::Options options;
    options.clock = &clock;
    host = std::make_unique<SeamlessHost>(tx, canvases, "0a1b2c3d4e5f", desktop, std::move(options));
  }
  // The host again, now with drag and drop.
  void with_drags() {
    // Replaces the host, so windows made before are lost and the new host starts read-only again.
    // Call it before ready() and show().
    SeamlessHost::Options options;
    options.clock = &clock;
    options.drags = std::make_unique<RecordingDrags>(drags);
    // The new host is built before the assignment destroys the old one. A test that calls this
    // again puts a fresh Seen into `drags` first, so that what the old host reports as it goes
    // lands in the old record.
    host = std::make_unique<SeamlessHost>(sender, canvases, "0a1b2c3d4e5f", desktop, std::move(options));
  }
  // A press held in window `n` while the pointer leaves it over another
  // program's window: what the session is asked.
  std::vector<session::DragRequest> press_and_leave(pw::WindowId n) {
    // The client is 400 wide at the default geometry and the foreign window spans 500 to 700 from
    // its left edge. The pointer goes from 10 to 550: out of the pressed window and over the other
    // one.
    auto c = desktop.state(n).client;
    desktop.add_foreign_window({c.x + 500, c.y, 200, 200});
    desktop.move_cursor({c.x + 10, c.y + 10});
    // inject() carries just the event. The cursor and the button state, which the host can ask the
    // desktop for, are set before it so that both tell the same story.
    desktop.set_button_states({.left = true});
    event(n, pw::event::PointerButton{1, true, {}});
    desktop.move_cursor({c.x + 550, c.y + 10});
    event(n, pw::event::PointerMoved{{550, 10}});
    // Keeps the drag requests alone; the press and the motion are thrown away with the rest. A
    // test that needs the motion's input_seq goes through these steps itself.
    return drag_requests(drain());
  }
  std::vector<session::DragRequest> drag_requests(std::vector<HostEvent> events) {
    std::vector<session::DragRequest> out;
    for (auto& e : events) {
      if (auto* d = std::get_if<hev::Drag>(&e)) out.push_back(std::move(d->request));
    }
    return out;
  }

  std::vector<HostEvent> drain() {
    std::vector<HostEvent> out;
    while (auto e = receiver.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Empties the whole queue, not only its input: window and drag messages in it are lost. One
  // batch can't be read with both this and window_messages().
  std::vector<iv1::ClientMessage> inputs() {
    std::vector<iv1::ClientMessage> out;
    for (auto& e : drain()) {
      if (auto* i = std::get_if<hev::Input>(&e)) out.push_back(std::move(i->message));
    }
    return out;
  }
  std::vector<wv1::ClientMessage> window_messages() {
    std::vector<wv1::ClientMessage> out;
    for (auto& e : drain()) {
      if (auto* w = std::get_if<hev::Window>(&e)) out.push_back(std::move(w->message));
    }
    return out;
  }

  void window_event(pw::WindowId window, pw::WindowEvent e) override {
    // Events of windows that are not the host's, such as the foreign ones, stop here.
    if (host->owns_native(window)) host->handle_window_event(&presenter, window, e);
  }
  // Delivers what the desktop has queued.
  void pump() { desktop.dispatch(*this); }
  void apply(SeamlessEvent e) {
    host->apply_session_event(&presenter, std::move(e));
    pump();
  }
  // Dereferences without a check, so the local window must exist; native() answers 0 for one that
  // does not.
  pw::Window& window(std::uint64_t id) { return *host->local_window(id)->window; }
  // The last journal line that begins with the prefix, or an empty string. A bare "set_cursor"
  // would match "set_cursor_visible" lines too, so callers that mean the first add a space and the
  // window's id.
  std::string last_entry(std::string_view prefix) {
    std::string found;
    for (const auto& line : desktop.journal()) {
      if (line.starts_with(prefix)) found = line;
    }
    return found;
  }
  int journal_count(std::string_view prefix) {
    int n = 0;
    for (const auto& line : desktop.journal()) n += line.starts_with(prefix);
    return n;
  }
  // Leaves SessionReady's second field at its default, which the host passes on as a session that
  // takes no dropped files.
  void ready(bool read_only = false) { apply(sev::SessionReady{read_only}); }
  // A window made, given content and shown.
  pw::WindowId show(const wv1::Window& w) {
    // The order matters: the record makes the window, still hidden; the canvas gets content; and
    // CanvasesChanged makes the host look at the canvas and show the window. The record must have
    // a geometry, which is dereferenced here.
    apply(sev::Window{w});
    // Written with the record's own size and resize counter, so the content belongs to the
    // geometry the host has just been given.
    EXPECT_TRUE(canvases->write_draws(w.window_id, w.geometry->width, w.geometry->height, w.resize_counter, {}));
    apply(sev::CanvasesChanged{{w.window_id}});
    return native(w.window_id);
  }
  // 0 when the id has no local window, which lets tests check that one was made with a plain
  // comparison.
  pw::WindowId native(std::uint64_t id) {
    const LocalWindow* l = host->local_window(id);
    return l ? l->window->id() : 0;
  }
  // Delivers at once, along with anything else the desktop had queued. To have several events
  // waiting together, inject them directly and pump once.
  void event(pw::WindowId n, pw::WindowEvent e) {
    desktop.inject(n, std::move(e));
    pump();
  }

  base::testing::ManualClock clock;
  FakeDesktop desktop;
  RecordingPresenter presenter;
  session::SharedCanvasMap canvases = std::make_shared<session::CanvasMap>();
  base::Receiver<HostEvent> receiver;
  base::Sender<HostEvent> sender;
  // Shared with the fake that with_drags() makes; a host built without drag and drop never touches
  // it.
  std::shared_ptr<RecordingDrags::Seen> drags = std::make_shared<RecordingDrags::Seen>();
  // Declared last and so destroyed first, while the desktop and the clock it refers to still
  // exist.
  std::unique_ptr<SeamlessHost> host;
};

TEST_F(Fixture, ANewHostSendsNothingUntilTheSessionAllowsInput) {
  // Shown before the session is ready: records and canvases are applied in any case, and input
  // alone is withheld.
  auto n = show(record(1));
  event(n, key("KeyA", chars("a")));
  EXPECT_TRUE(inputs().empty());
  ready();
  event(n, key("KeyA", chars("a")));
  auto in = inputs();
  // One message, not two: the press made before ready() was dropped, not kept for later.
  ASSERT_EQ(in.size(), 1u);
  ASSERT_TRUE(in[0].key());
  EXPECT_EQ(in[0].key()->key, "KeyA");
  // A Latin-1 character's keysym is its character code, so `a` gives 0x61.
  EXPECT_EQ(in[0].key()->keysym, 0x61u);
  EXPECT_EQ(in[0].key()->window_id, 1u);
}

TEST_F(Fixture, AWindowNeedsAUsableGeometry) {
  ready();
  // Width 0 makes no window, yet the record and its resize counter are kept. The next record of
  // the same id, 400 wide, then makes the window.
  apply(sev::Window{record(5, {10, 20, 0, 300})});
  EXPECT_FALSE(host->local_window(5));
  EXPECT_TRUE(host->has_record(5));
  {
    std::lock_guard lock(host->resize_counters()->mutex);
    EXPECT_TRUE(host->resize_counters()->counters.contains(5));
  }
  apply(sev::Window{record(5, {10, 20, 400, 300})});
  ASSERT_TRUE(host->local_window(5));
  const auto& s = desktop.state(native(5));
  EXPECT_FALSE(s.visible);  // hidden until its canvas has content
  // The id is a fixed prefix, the session tag given to the constructor and the record's
  // desktop_file_id without its ".desktop" ending.
  EXPECT_EQ(s.taskbar_id, "Marquen.Norla.0a1b2c3d4e5f.org.example.Editor");
  EXPECT_EQ(s.client.width, 400u);
}

TEST_F(Fixture, KindsTitlesAndOwnersOfNewWindows) {
  ready();
  host->set_title_label("Office");
  auto main = record(1);
  // An empty title falls back to a fixed name. The label goes before it in brackets, and clearing
  // the label further down leaves the bare name.
  main.title = "";
  auto n = show(main);
  EXPECT_EQ(desktop.state(n).title, "[Office] Marquen");
  EXPECT_TRUE(desktop.state(n).visible);

  auto dialog = record(2, {150, 150, 200, 100});
  // transient_for alone is enough for a dialog; this record names no window type.
  dialog.transient_for = 1;
  auto d = show(dialog);
  EXPECT_EQ(desktop.state(d).owner, n);
  EXPECT_EQ(desktop.state(d).type, pw::WindowType::dialog);
  // The owner's application class, never the program's own.
  EXPECT_EQ(desktop.state(d).taskbar_id, "Marquen.Norla.0a1b2c3d4e5f.org.example.Editor");

  auto menu = record(3, {120, 130, 100, 200});
  // The type the record names decides here: with transient_for alone the window would be a dialog,
  // as the one above.
  menu.window_types = {static_cast<wv1::WindowType>(9)};
  menu.transient_for = 1;
  auto m = show(menu);
  EXPECT_EQ(desktop.state(m).type, pw::WindowType::popup_menu);
  EXPECT_FALSE(desktop.state(m).decorations);
  EXPECT_EQ(desktop.state(m).taskbar_id, desktop.state(n).taskbar_id);

  auto tool = record(4, {0, 0, 50, 50});
  // Skipping the taskbar and having no decorations make this a tool: a utility window that does
  // not come to the foreground when shown.
  tool.states = {wv1::WindowState::SkipTaskbar};
  tool.decorations = false;
  auto t = show(tool);
  EXPECT_EQ(desktop.state(t).type, pw::WindowType::utility);
  EXPECT_NE(desktop.foreground(), t);

  auto items = host->sorted_windows();
  // Four windows are open and two are listed, since the popup menu is left out as well as the
  // tool.
  ASSERT_EQ(items.size(), 2u);  // tools are not listed
  EXPECT_EQ(items[0].window_id, 1u);
  EXPECT_EQ(items[1].window_id, 2u);

  host->set_title_label(std::nullopt);
  EXPECT_EQ(desktop.state(n).title, "Marquen");

  // A window that loses its owner stays, unowned.
  apply(sev::WindowGone{1});
  EXPECT_FALSE(host->local_window(1));
  EXPECT_EQ(desktop.state(d).owner, 0u);
}

TEST_F(Fixture, TitlesShowWhileTheMachineIsOutOfReach) {
  ready();
  host->set_title_label("Office");
  auto n = show(record(1));
  const std::string title = desktop.state(n).title;
  // The mark stands before the whole title, label included. Taking it off must give back label and
  // title as they were.
  const std::string marked = "（连接中断，正在重新连接）" + title;
  apply(sev::Reachability{false});
  EXPECT_EQ(desktop.state(n).title, marked);
  // A window made or retitled meanwhile carries the mark too.
  auto other = record(2, {300, 300, 200, 100});
  other.title = "Other";
  EXPECT_EQ(desktop.state(show(other)).title, "（连接中断，正在重新连接）[Office] Other");
  auto renamed = record(1);
  renamed.title = "Renamed";
  apply(sev::Window{renamed});
  EXPECT_EQ(desktop.state(n).title, "（连接中断，正在重新连接）[Office] Renamed");
  apply(sev::Reachability{true});
  // What comes back is the title of the latest record, received while the machine was out of
  // reach, not the one shown before the mark.
  EXPECT_EQ(desktop.state(n).title, "[Office] Renamed");
  // The next session's start clears a mark the last one left.
  apply(sev::Reachability{false});
  ready();
  EXPECT_EQ(desktop.state(n).title, "[Office] Renamed");
}

TEST_F(Fixture, ASessionMakesAtMostTheBoundOfWindows) {
  base::testing::LogCapture log(base::log::Level::warn);
  ready();
  // The bound is on the records: a local window needs one. Records without
  // a size make no window, which keeps this quick.
  const std::uint64_t bound = SeamlessHost::kMaxWindows;
  // Goes to the host directly, without the pump in apply(): these records make no window, so there
  // is nothing to deliver.
  for (std::uint64_t id = 1; id <= bound; ++id) host->apply_session_event(&presenter, sev::Window{record(id, {0, 0, 0, 0})});
  // These have a usable size, so it can only be the bound that keeps their windows from being
  // made.
  for (std::uint64_t id = bound + 1; id <= bound + 10; ++id) apply(sev::Window{record(id)});
  EXPECT_FALSE(host->local_window(bound + 1));
  EXPECT_FALSE(host->has_record(bound + 10));
  // Ten records were refused and one line was logged, so a session that keeps sending windows does
  // not fill the log.
  EXPECT_EQ(log.count("a window could not be shown", "the session has too many windows"), 1u);
  {
    std::lock_guard lock(host->resize_counters()->mutex);
    // A refused id must leave no resize counter behind either, or this map would grow past the
    // bound.
    EXPECT_EQ(host->resize_counters()->counters.size(), bound);
  }
  // A known window is still updated, and a gone one makes room.
  apply(sev::Window{record(7)});
  // Window 7 was one of the records without a size. Its update is taken while the host is full,
  // because it adds no record.
  EXPECT_TRUE(host->local_window(7));
  apply(sev::WindowGone{8});
  // Has to be sent again: a refused record is not kept, so the room that window 8 leaves is not
  // filled by itself.
  apply(sev::Window{record(bound + 1)});
  EXPECT_TRUE(host->local_window(bound + 1));
}

// An icon of square PNG images of these widths; each image's hash is its
// width, so equal widths are the same picture.
::marquen::norla::virtualdesktop::v1::Icon icon_of(std::vector<std::uint32_t> widths) {
  ::marquen::norla::virtualdesktop::v1::Icon icon;
  // The encoder gets four bytes a pixel, w * w * 4 in all: 1024 bytes for a width of 16.
  for (std::uint32_t w : widths) {
    ::marquen::norla::virtualdesktop::v1::Image image;
    image.mime_type = "image/png";
    image.data = base::Bytes::from_vector(
        session::testing::encode_png(w, w, session::testing::PngColour::Rgba, std::vector<std::uint8_t>(w * w * 4, 0x80)));
    image.size = ::marquen::norla::virtualdesktop::v1::Size{w, w};
    image.content_hash = base::Bytes::copy_from(std::to_string(w));
    icon.images.push_back(std::move(image));
  }
  return icon;
}

TEST_F(Fixture, ALocalWindowFollowsItsRecordsSettings) {
  ready();
  auto w = record(1);
  // Out of order on purpose: 48 comes before 32 and is wide enough too, so a host that took the
  // first fit would fail here.
  w.icon = icon_of({16, 48, 32, 256});
  auto n = show(w);
  // The smallest image of at least 32 wide; an unchanged one is not taken again.
  EXPECT_EQ(last_entry("set_icon"), "set_icon " + std::to_string(n) + " 32x32");
  w.title = "Renamed";
  apply(sev::Window{w});
  EXPECT_EQ(journal_count("set_icon"), 1);
  w.icon = icon_of({16, 24});  // none of 32: the largest
  apply(sev::Window{w});
  EXPECT_EQ(last_entry("set_icon"), "set_icon " + std::to_string(n) + " 24x24");

  // Maximised takes both maximised states.
  w.states = {wv1::WindowState::MaximizedVert};
  apply(sev::Window{w});
  EXPECT_FALSE(desktop.state(n).maximized);
  w.states = {wv1::WindowState::MaximizedVert, wv1::WindowState::MaximizedHorz};
  apply(sev::Window{w});
  EXPECT_TRUE(desktop.state(n).maximized);

  // Attention is asked for each record that holds it; hidden minimises once.
  w.states = {wv1::WindowState::DemandsAttention};
  apply(sev::Window{w});
  EXPECT_TRUE(desktop.state(n).attention);
  w.states = {wv1::WindowState::Hidden};
  apply(sev::Window{w});
  // The same record again must not minimise again; otherwise each later update would put down a
  // window that was restored meanwhile.
  apply(sev::Window{w});
  EXPECT_TRUE(desktop.state(n).minimized);
  EXPECT_EQ(journal_count("set_minimized " + std::to_string(n) + " 1"), 1);

  // A tool window keeps no decorations whatever its record asks.
  auto tool = record(2, {0, 0, 50, 50});
  tool.states = {wv1::WindowState::SkipTaskbar};
  tool.decorations = false;
  auto t = show(tool);
  tool.decorations = true;
  apply(sev::Window{tool});
  EXPECT_FALSE(desktop.state(t).decorations);

  // In a read-only session a record that turns maximised leaves the window.
  ready(true);
  auto viewer = record(3);
  // Shown before it is maximised, so that what is tested is a change of state on a window that
  // already exists.
  auto v = show(viewer);
  viewer.states = {wv1::WindowState::MaximizedVert, wv1::WindowState::MaximizedHorz};
  apply(sev::Window{viewer});
  EXPECT_FALSE(desktop.state(v).maximized);
}

TEST_F(Fixture, ConfigureCountersFollowMovesAndResizes) {
  ready();
  auto w = record(1);
  // A counter other than 0 makes the two rules visible: a move is reported with the record's
  // counter, 4, and a resize with the next one, 5.
  w.resize_counter = 4;
  auto n = show(w);
  drain();
  auto configures = [&] {
    std::vector<wv1::WindowConfigure> out;
    for (auto& m : window_messages()) {
      if (m.configure()) out.push_back(*m.configure());
    }
    return out;
  };
  auto outer = *window(1).outer_position();
  // The outer frame moves, while the report gives the client's geometry in the session: 100 + 30
  // is x 130.
  window(1).set_outer_position({outer.x + 30, outer.y});  // the user moves it
  event(n, pw::event::Moved{});
  event(n, pw::event::Moved{});  // the same geometry again
  auto moved = configures();
  // Two Moved events, one report: a geometry that equals the last one sent is not sent again.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].resize_counter, 4u);
  EXPECT_EQ(moved[0].geometry->x, 130);

  window(1).request_inner_size({500, 300});
  // request_inner_size() changes the fake's window; this event is what tells the host of the new
  // size.
  event(n, pw::event::Resized{{500, 300}});
  auto resized = configures();
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_EQ(resized[0].resize_counter, 5u);
  EXPECT_EQ(resized[0].geometry->width, 500u);
}

TEST_F(Fixture, FocusLeavingWhileAMenuIsOpenReleasesKeysAndClosesIt) {
  ready();
  auto n = show(record(1));
  auto menu = record(2, {120, 130, 100, 200});
  menu.window_types = {static_cast<wv1::WindowType>(9)};
  menu.transient_for = 1;
  show(menu);
  desktop.focus(n);
  pump();
  event(n, key("ShiftLeft", {pw::Key::Kind::named, "Shift"}));
  drain();
  auto other = desktop.add_foreign_window({900, 500, 200, 200});
  desktop.focus(other);
  pump();
  // The pass of the loop has to run before the queue is read, since the host may leave work on a
  // lost focus for it.
  host->about_to_wait();
  auto events = drain();
  // In this order: the held Shift goes up, Escape goes down and up to close the session's menu,
  // and window 0 is activated. Were Shift released later, the session would see Shift+Escape.
  ASSERT_EQ(events.size(), 4u);
  auto* shift = std::get<hev::Input>(events[0]).message.key();
  ASSERT_TRUE(shift);
  EXPECT_FALSE(shift->pressed);
  EXPECT_EQ(shift->keysym, 0xFFE1u);
  // The release is made by the host and not by a key event, and it carries no lock state.
  EXPECT_FALSE(shift->locks);
  auto* esc_down = std::get<hev::Input>(events[1]).message.key();
  auto* esc_up = std::get<hev::Input>(events[2]).message.key();
  ASSERT_TRUE(esc_down && esc_up);
  EXPECT_EQ(esc_down->keysym, 0xFF1Bu);
  EXPECT_TRUE(esc_down->pressed);
  EXPECT_FALSE(esc_up->pressed);
  // Escape is addressed to no window in particular, although window 1 had the focus.
  EXPECT_EQ(esc_down->window_id, 0u);
  EXPECT_LT(esc_down->input_seq, esc_up->input_seq);
  auto* none = std::get<hev::Window>(events[3]).message.activate();
  ASSERT_TRUE(none);
  // Window 0 stands for none: the session learns that no window of its own is active now.
  EXPECT_EQ(none->window_id, 0u);
}

TEST_F(Fixture, CompositionThroughTheInputMethod) {
  ready();
  auto n = show(record(1));
  iv1::TextInputState state;
  state.window_id = 1;
  state.enabled = true;
  state.composition_supported = true;
  state.input_context_id = "ctx";
  state.focus_serial = 3;
  apply(sev::TextInputState{state});
  desktop.focus(n);
  pump();
  EXPECT_TRUE(desktop.state(n).ime_allowed);
  drain();
  // The pair is the cursor's range in the text. Without one, as in the next call, the cursor is
  // taken to be at the end: 2 for "ni".
  ASSERT_TRUE(desktop.ime_preedit("n", std::pair<std::size_t, std::size_t>{1, 1}));
  ASSERT_TRUE(desktop.ime_preedit("ni", std::nullopt));
  ASSERT_TRUE(desktop.ime_commit("\xE4\xBD\xA0"));
  pump();
  host->about_to_wait();
  auto in = inputs();
  ASSERT_EQ(in.size(), 4u);
  std::vector<int> phases;
  for (const auto& m : in) {
    ASSERT_TRUE(m.composition());
    phases.push_back(static_cast<int>(m.composition()->phase));
  }
  // Three calls give four messages. The first preedit opens the composition (1) and fills it (2),
  // the second one updates it (2) and the commit ends it (4).
  EXPECT_EQ(phases, (std::vector<int>{1, 2, 2, 4}));
  const auto& first = *in[0].composition();
  for (const auto& m : in) {
    EXPECT_EQ(m.composition()->composition_id, first.composition_id);
    EXPECT_EQ(m.composition()->input_context_id, "ctx");
    EXPECT_EQ(m.composition()->focus_serial, 3u);
    EXPECT_EQ(m.composition()->window_id, 1u);
  }
  // A composition takes the sequence number of its first message as its id, so ids need no counter
  // of their own. The next message has that number plus one.
  EXPECT_EQ(first.input_seq, first.composition_id);
  EXPECT_EQ(in[1].composition()->input_seq, first.composition_id + 1);
  EXPECT_EQ(in[1].composition()->cursor_begin, 1u);
  EXPECT_EQ(in[2].composition()->cursor_begin, 2u);
  EXPECT_EQ(in[2].composition()->cursor_end, 2u);
  EXPECT_EQ(in[3].composition()->text, "\xE4\xBD\xA0");
  // The committed character is three bytes of UTF-8, yet the cursor behind it is 1: positions sent
  // to the session count characters, not bytes.
  EXPECT_EQ(in[3].composition()->cursor_begin, 1u);
  EXPECT_EQ(in[3].composition()->cursor_end, 1u);

  // Without composition support only the commit goes, as text.
  state.composition_supported = false;
  // The window keeps the focus and its input method; just the session's support for compositions
  // changes. The preedit must then stay local, as the session could not show or cancel it.
  apply(sev::TextInputState{state});
  ASSERT_TRUE(desktop.ime_preedit("n", std::nullopt));
  ASSERT_TRUE(desktop.ime_commit("\xE4\xBD\xA0"));
  pump();
  host->about_to_wait();
  in = inputs();
  ASSERT_EQ(in.size(), 1u);
  ASSERT_TRUE(in[0].text());
  EXPECT_EQ(in[0].text()->text, "\xE4\xBD\xA0");
}

TEST_F(Fixture, AnEmptiedPreeditIsCancelledAtTheNextPass) {
  ready();
  auto n = show(record(1));
  iv1::TextInputState state;
  state.window_id = 1;
  state.enabled = true;
  state.composition_supported = true;
  apply(sev::TextInputState{state});
  using Kind = pw::event::Ime::Kind;
  event(n, pw::event::Ime{Kind::preedit, "n", std::nullopt});
  event(n, pw::event::Ime{Kind::preedit, "", std::nullopt});
  // Drained before the pass: a cancel sent as soon as the preedit became empty would be thrown
  // away here, and the count below would fail.
  drain();
  host->about_to_wait();
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].composition()->phase, iv1::CompositionPhase::Cancel);
}

// The window system keeps no pixels of a window that is not on screen: the
// first frame shows the window and is drawn into it once shown.
TEST_F(Fixture, AWindowsFirstFrameIsDrawnOnceTheWindowIsShown) {
  auto n = show(record(1));
  ASSERT_TRUE(desktop.state(n).visible);
  // at() throws when no surface was made for the window, which fails the test before any count is
  // read.
  const auto& counts = *presenter.surfaces.at(n);
  EXPECT_GE(counts.draws, 1);
  EXPECT_EQ(counts.hidden_draws, 0);
}

TEST_F(Fixture, EventsWithoutARendererAreNotLost) {
  // No renderer yet: the record waits, removals and states still apply.
  host->apply_session_event(nullptr, sev::SessionReady{false});
  host->apply_session_event(nullptr, sev::Window{record(1)});
  host->apply_session_event(nullptr, sev::Window{record(2)});
  host->apply_session_event(nullptr, sev::WindowGone{2});
  // A grab and its end, both without a renderer. If the second were lost, the press at the end of
  // the test would go by a grab that is over.
  host->apply_session_event(nullptr, sev::Grab{1});
  host->apply_session_event(nullptr, sev::Ungrab{1});
  EXPECT_FALSE(host->local_window(1));
  EXPECT_FALSE(host->has_record(2));
  ASSERT_TRUE(canvases->write_draws(1, 400, 300, 0, {}));
  // Window 2 has content but its record is gone, so a canvas alone must not bring the window back.
  ASSERT_TRUE(canvases->write_draws(2, 400, 300, 0, {}));
  // The first event that comes with a presenter makes window 1 from its stored record and also
  // shows it, as its canvas already has content.
  apply(sev::CanvasesChanged{{1, 2}});
  ASSERT_TRUE(host->local_window(1));
  EXPECT_FALSE(host->local_window(2));
  EXPECT_TRUE(desktop.state(native(1)).visible);
  // Not read-only any more, and no stale grab: a press goes to the window.
  auto c = desktop.state(native(1)).client;
  desktop.move_cursor({c.x + 6, c.y + 6});
  drain();
  event(native(1), pw::event::PointerButton{1, true, {}});
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  ASSERT_TRUE(in[0].button());
  // The press names no position; 6 comes from the desktop's cursor, which was set 6 pixels into
  // the client.
  EXPECT_EQ(in[0].button()->x, 6);
}

TEST_F(Fixture, WheelMovementWhileReadOnlyIsNeverSent) {
  auto n = show(record(1));
  auto c = desktop.state(n).client;
  event(n, pw::event::PointerMoved{{10, 10}});
  event(n, pw::event::Wheel{0, 1.0});
  host->about_to_wait();
  // The first movement has been through a pass of the loop, while this one is still waiting when
  // input becomes allowed. Neither may turn up later.
  event(n, pw::event::Wheel{0, 1.0});
  ready();
  desktop.move_cursor({c.x + 10, c.y + 10});
  event(n, pw::event::PointerButton{1, true, {}});
  event(n, pw::event::PointerButton{1, false, {}});
  host->about_to_wait();
  for (const auto& m : inputs()) EXPECT_FALSE(m.wheel());

  // Four quarter steps add up to one whole step, sent as a single message of 120 with the sign
  // turned. Leftovers from the read-only time would show up in this sum.
  for (int i = 0; i < 4; ++i) event(n, pw::event::Wheel{0, 0.25});
  host->about_to_wait();
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  ASSERT_TRUE(in[0].wheel());
  EXPECT_EQ(in[0].wheel()->delta_y, -120);
}

TEST_F(Fixture, AFlickIsAppliedOncePerPress) {
  ready();
  auto n = show(record(1));
  auto c = desktop.state(n).client;
  desktop.move_cursor({c.x + 10, c.y + 10});
  desktop.set_button_states({.left = true});
  event(n, pw::event::PointerButton{1, true, {}});
  auto pressed = inputs();
  ASSERT_FALSE(pressed.empty());
  // The request has to name the press by its input_seq; that number is how the host finds out
  // where the press began.
  auto press = pressed.back().button()->input_seq;
  // The press has ended on the desktop, not yet as an event.
  desktop.move_cursor({c.x + 60, c.y + 30});
  desktop.set_button_states({});
  wv1::WindowInitiateMoveResize request;
  request.window_id = 1;
  request.press_input_seq = press;
  request.direction = wv1::MoveResizeDirection::Move;
  apply(sev::InitiateMoveResize{request});
  apply(sev::InitiateMoveResize{request});
  // From 10,10 at the press to 60,30 at the release is a move of 50,20. Applied for both requests
  // it would end at 100,40.
  EXPECT_EQ(desktop.state(n).client.x, c.x + 50);
  EXPECT_EQ(desktop.state(n).client.y, c.y + 20);
}

TEST_F(Fixture, PositionsAtScaleTwoAreLogical) {
  desktop.set_scale(2.0);
  ready();
  auto n = show(record(1));
  auto c = desktop.state(n).client;
  // A host-run move follows the pointer one to one in screen pixels.
  desktop.move_cursor({c.x + 20, c.y + 20});
  desktop.set_button_states({.left = true});
  event(n, pw::event::PointerButton{1, true, {}});
  auto pressed = inputs();
  ASSERT_FALSE(pressed.empty());
  auto press = *pressed.back().button();
  // 20 screen pixels into the client at scale 2 are 10 logical ones.
  EXPECT_EQ(press.x, 10);  // logical
  wv1::WindowInitiateMoveResize request;
  request.window_id = 1;
  request.press_input_seq = press.input_seq;
  request.direction = wv1::MoveResizeDirection::Move;
  apply(sev::InitiateMoveResize{request});
  desktop.move_cursor({c.x + 60, c.y + 20});
  event(n, pw::event::PointerMoved{{60, 20}});
  // The cursor went 40 screen pixels to the right, from 20 to 60, and so does the window. Taking
  // the logical 20 would leave it behind the pointer.
  EXPECT_EQ(desktop.state(n).client.x, c.x + 40);
  // No release event is sent: the host finds the button up at its next pass, and ends the move
  // there.
  desktop.set_button_states({});
  host->about_to_wait();
  auto ended = inputs();
  ASSERT_GE(ended.size(), 2u);
  // The window moved 40 and the pointer stands at 60 from its old edge, so 20 screen pixels, 10
  // logical, from the new one. This motion goes before the release, which then happens at the
  // right place.
  EXPECT_EQ(ended[0].motion()->x, 10);
  EXPECT_FALSE(ended[1].button()->pressed);

  // A press on a window that goes away is released over the window under
  // the pointer, in that window's logical pixels.
  auto o = show(record(2, {600, 100, 200, 200}));
  auto oc = desktop.state(o).client;
  auto nc = desktop.state(n).client;
  desktop.move_cursor({nc.x + 4, nc.y + 4});
  event(n, pw::event::PointerButton{3, true, {}});
  drain();
  // 30 and 50 screen pixels into window 2 at scale 2 are the 15 and 25 expected below. Without
  // this release the session would go on holding button 3 for a window that no longer exists.
  desktop.move_cursor({oc.x + 30, oc.y + 50});
  apply(sev::WindowGone{1});
  auto released = inputs();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].button()->window_id, 2u);
  EXPECT_EQ(released[0].button()->x, 15);
  EXPECT_EQ(released[0].button()->y, 25);
}

TEST_F(Fixture, SessionCursorsAndTheirBoundedCache) {
  ready();
  auto n = show(record(1));
  std::vector<std::uint8_t> rgba(4 * 4 * 4, 0xFF);
  auto png = session::testing::encode_png(4, 4, session::testing::PngColour::Rgba, rgba);
  auto image_cursor = [&](std::string hash, std::string name = "custom") {
    cv1::Cursor c;
    c.name = std::move(name);
    c.image = ::marquen::norla::virtualdesktop::v1::Image{};
    c.image->data = base::Bytes::copy_from(std::span<const std::uint8_t>(png));
    c.image->content_hash = base::Bytes::copy_from(hash);
    // Far outside the 4 pixel wide image, so the host must bring it down to 3, the last column.
    c.hotspot_x = 40;
    return c;
  };
  // The same picture under 200 hashes is made into 200 cursors: the cache goes by the hash and
  // does not compare pixels.
  for (int i = 0; i < 200; ++i) apply(sev::Cursor{image_cursor("hash" + std::to_string(i))});
  EXPECT_LE(host->cached_cursors(), kMaxCachedCursors);
  EXPECT_EQ(journal_count("create_cursor 4x4 3,0"), 200);  // hotspot clamped into the image
  EXPECT_EQ(last_entry("set_cursor " + std::to_string(n)), "set_cursor " + std::to_string(n) + " custom");

  apply(sev::Cursor{image_cursor("hash199")});  // cached: nothing decoded or made
  EXPECT_EQ(journal_count("create_cursor"), 200);
  // The name wins over the image: "pointer" is a cursor the desktop has itself, so nothing is
  // created whether or not hash0 is still in the cache.
  apply(sev::Cursor{image_cursor("hash0", "pointer")});
  EXPECT_EQ(journal_count("create_cursor"), 200);
  EXPECT_EQ(last_entry("set_cursor " + std::to_string(n)),
            "set_cursor " + std::to_string(n) + " icon " + std::to_string(static_cast<int>(pw::CursorIcon::pointer)));

  // The name "none" hides the cursor, even with an image that is in the cache.
  cv1::Cursor none = image_cursor("hash199", "none");
  apply(sev::Cursor{none});
  EXPECT_EQ(last_entry("set_cursor_visible"), "set_cursor_visible " + std::to_string(n) + " 0");
  // An image that can't be decoded must not bring the hidden cursor back.
  cv1::Cursor corrupt = image_cursor("bad");
  corrupt.image->data = base::Bytes::copy_from(std::string_view("not a png"));
  apply(sev::Cursor{corrupt});
  EXPECT_EQ(last_entry("set_cursor_visible"), "set_cursor_visible " + std::to_string(n) + " 0");
}

// Pictures the desktop would refuse are refused from their headers.
TEST_F(Fixture, CursorsAndIconsPastTheDesktopsSidesAreNotDecoded) {
  ready();
  auto png = [](std::uint32_t w, std::uint32_t h) {
    ::marquen::norla::virtualdesktop::v1::Image image;
    image.data = base::Bytes::from_vector(session::testing::encode_png(
        w, h, session::testing::PngColour::Rgba, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80)));
    // The hash differs with the size, so no picture here is taken for one seen before.
    image.content_hash = base::Bytes::copy_from(std::to_string(w) + "x" + std::to_string(h));
    image.size = ::marquen::norla::virtualdesktop::v1::Size{w, h};
    return image;
  };
  auto w = record(1);
  // One pixel past the limit for an icon's side, and just one side at that; the next record,
  // exactly 1024 wide, is taken.
  w.icon = ::marquen::norla::virtualdesktop::v1::Icon{{png(1025, 2)}, {}};
  auto n = show(w);
  EXPECT_EQ(journal_count("set_icon"), 0);
  w.icon = ::marquen::norla::virtualdesktop::v1::Icon{{png(1024, 2)}, {}};
  apply(sev::Window{w});
  EXPECT_EQ(last_entry("set_icon"), "set_icon " + std::to_string(n) + " 1024x2");

  // Each side is checked by itself: 257 is refused as a width and as a height, 256 is accepted.
  // One cursor of three is made.
  for (auto [cw, ch] : {std::pair{257u, 4u}, {4u, 257u}, {256u, 4u}}) {
    cv1::Cursor c;
    c.name = "custom";
    c.image = png(cw, ch);
    apply(sev::Cursor{c});
  }
  EXPECT_EQ(journal_count("create_cursor"), 1);
  EXPECT_EQ(last_entry("create_cursor"), "create_cursor 256x4 0,0");
}

TEST_F(Fixture, KeysPairPressesWithReleases) {
  ready();
  auto a = show(record(1));
  auto b = show(record(2, {600, 100, 200, 200}));
  desktop.focus(a);
  pump();
  event(a, key("KeyA", chars("a")));
  desktop.focus(b);
  pump();
  // The release is matched to its press by the code. It repeats what the press sent, keysym 0x61
  // and window 1, and not the `A` or the window this event comes from; otherwise the session would
  // be left with a key held down.
  event(b, key("KeyA", chars("A"), false));  // the layout changed meanwhile
  event(b, key("KeyB", chars("b"), false));  // never pressed
  event(b, key("Lang3", {pw::Key::Kind::named, "Hiragana"}));
  event(b, key("KeyE", chars("\xE2\x82\xAC")));
  event(b, key("Numpad5", chars("5")));
  std::vector<iv1::KeyInput> keys;
  for (auto& m : inputs()) {
    if (m.key()) keys.push_back(*m.key());
  }
  // Six key events, four messages: the release of KeyB, which was never pressed, and the Hiragana
  // key send nothing.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_FALSE(keys[1].pressed);
  EXPECT_EQ(keys[1].keysym, 0x61u);
  EXPECT_EQ(keys[1].window_id, 1u);
  // Characters beyond Latin-1 use the Unicode keysyms, 0x1000000 plus the code point: the euro
  // sign, U+20AC, gives 0x10020AC.
  EXPECT_EQ(keys[2].keysym, 0x10020ACu);
  EXPECT_EQ(keys[2].window_id, 2u);
  // The code decides for the number pad: this is the keysym of the keypad's 5, not 0x35 of the
  // digit.
  EXPECT_EQ(keys[3].keysym, 0xFFB5u);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_GT(keys[i].input_seq, keys[i - 1].input_seq);
}

TEST_F(Fixture, MotionsAreCoalescedAndGoBeforeKeys) {
  ready();
  auto n = show(record(1));
  // Injected without pumping, so that all 300 wait in the queue together with the key that
  // follows.
  for (int i = 0; i < 300; ++i) desktop.inject(n, pw::event::PointerMoved{{i, i}});
  desktop.inject(n, key("KeyA", chars("a")));
  pump();
  auto in = inputs();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_TRUE(in[0].motion());
  // Just the last position is sent. It goes out before the key, with the lower sequence number, so
  // the session has the pointer in place when the key arrives.
  EXPECT_EQ(in[0].motion()->x, 299);
  EXPECT_TRUE(in[1].key());
  EXPECT_LT(in[0].motion()->input_seq, in[1].key()->input_seq);
  // The motion was sent on account of the key; a pass must not send it a second time.
  host->about_to_wait();
  EXPECT_TRUE(inputs().empty());
}

TEST_F(Fixture, AModalDialogDisablesItsOwner) {
  ready();
  auto n = show(record(1));
  auto dialog = record(2, {150, 150, 200, 100});
  dialog.transient_for = 1;
  dialog.states = {wv1::WindowState::Modal};
  show(dialog);
  EXPECT_FALSE(desktop.state(n).enabled);
  // A hidden dialog is still modal in its record, but it must not hold its owner: the user would
  // face a disabled window with nothing to close.
  dialog.states = {wv1::WindowState::Modal, wv1::WindowState::Hidden};
  apply(sev::Window{dialog});
  EXPECT_TRUE(desktop.state(n).enabled);
}

// The session's consent to a drag. It always names window 1 as the source, so the press has to be
// in that window, and request_id and input_seq must be taken from the request it answers.
session::DragSourceAnswer drag_answer(std::uint64_t request_id, std::string drag_id, std::uint64_t input_seq) {
  session::DragSourceAnswer a;
  a.response.request_id = request_id;
  auto& start = a.response.set_start();
  start.drag_id = std::move(drag_id);
  start.source_window_id = 1;
  start.input_seq = input_seq;
  start.mime_types = {"text/plain"};
  start.actions = {dtv1::DragAction::Copy};
  return a;
}

TEST_F(Fixture, AHeldPressLeavingItsWindowStartsTheSessionsDrag) {
  with_drags();
  ready();
  EXPECT_EQ(drags->takes_files, false);
  apply(sev::SessionReady{false, true});  // a session with file transfers takes dropped files
  EXPECT_EQ(drags->takes_files, true);
  auto n = show(record(1));
  EXPECT_EQ(drags->windows, std::vector<pw::WindowId>{n});
  auto c = desktop.state(n).client;
  desktop.add_foreign_window({c.x + 500, c.y, 200, 200});
  desktop.move_cursor({c.x + 10, c.y + 10});
  desktop.set_button_states({.left = true});
  event(n, pw::event::PointerButton{1, true, {}});
  event(n, pw::event::PointerMoved{{50, 10}});  // still inside: no request
  (void)drain();

  desktop.move_cursor({c.x + 550, c.y + 10});
  event(n, pw::event::PointerMoved{{550, 10}});
  // Still outside with the same press, so this motion must not lead to a second request.
  event(n, pw::event::PointerMoved{{560, 12}});
  auto sent = drain();
  // The motion goes first, and the request names it; one request per press.
  ASSERT_FALSE(sent.empty());
  auto* motion = std::get_if<hev::Input>(&sent[0]);
  ASSERT_TRUE(motion && motion->message.motion());
  // Copied out now, because `sent` is moved away in the next step.
  const auto motion_seq = motion->message.motion()->input_seq;
  auto requests = drag_requests(std::move(sent));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, session::drag_kind::source_request);
  EXPECT_EQ(requests[0].request_id, 1u);
  EXPECT_EQ(requests[0].window_id, 1u);
  EXPECT_EQ(requests[0].input_seq, motion_seq);

  // The session shows its drag icon (owned by the pressed window): it is the
  // drag's image.
  auto icon_record = record(2, {0, 0, 32, 32});
  icon_record.window_types = {static_cast<decltype(icon_record.window_types)::value_type>(14)};
  // Shown before the answer arrives, so the host already has the icon at hand when it starts the
  // drag.
  auto icon = show(icon_record);
  ASSERT_NE(icon, 0u);
  (void)drain();
  auto answer = drag_answer(1, "r-1", requests[0].input_seq);
  // Copied before the answer is moved into the host. The copies share their state, so this one
  // tells whether the host still holds the drag to be valid.
  auto lease = answer.lease;
  apply(sev::DragSource{std::move(answer)});
  EXPECT_EQ(drags->started, std::vector<std::string>{"r-1"});
  EXPECT_EQ(drags->icon, icon);
  EXPECT_TRUE(lease.is_active());
  (void)drain();
  // The drag owns the pointer: the release is not the session's.
  event(n, pw::event::PointerButton{1, false, {}});
  EXPECT_TRUE(drain().empty());

  // A host that goes away takes its windows back from drag and drop, or the desktop would keep
  // drop targets of windows that are gone.
  host.reset();
  EXPECT_TRUE(drags->windows.empty());
}

// A drag icon the session shows only after the drag started is handed to
// the drag, which places it; the drag's end hides it for good.
TEST_F(Fixture, ALateDragIconFollowsTheDragAndGoesWithIt) {
  with_drags();
  ready();
  auto n = show(record(1));
  auto requests = press_and_leave(n);
  ASSERT_EQ(requests.size(), 1u);
  apply(sev::DragSource{drag_answer(1, "r-1", requests[0].input_seq)});
  ASSERT_EQ(drags->started, std::vector<std::string>{"r-1"});
  EXPECT_EQ(drags->icon, 0u) << "no icon yet";

  auto icon_record = record(2, {700, 500, 32, 32});
  icon_record.window_types = {static_cast<decltype(icon_record.window_types)::value_type>(14)};
  auto icon = show(icon_record);
  ASSERT_NE(icon, 0u);
  EXPECT_EQ(drags->attached, std::vector<pw::WindowId>{icon});
  EXPECT_EQ(host->local_window(2)->owner, 1u) << "the drag's window owns it once the press is the drag's";
  // The session moves its icon: the drag places it, not the record.
  const auto placed = desktop.state(icon).client;
  icon_record.geometry = Rectangle{720, 520, 32, 32};
  icon_record.resize_counter = 1;
  apply(sev::Window{icon_record});
  EXPECT_EQ(desktop.state(icon).client.x, placed.x);
  EXPECT_EQ(desktop.state(icon).client.y, placed.y);
  EXPECT_EQ(drags->attached.size(), 1u) << "handed over once";

  drags->running = false;  // the drag ended
  // The drag does not report its end to the host here; the host asks drag_running() on its pass
  // and hides the icon then.
  host->about_to_wait();
  pump();
  EXPECT_FALSE(desktop.state(icon).visible);
  icon_record.resize_counter = 2;
  apply(sev::Window{icon_record});
  EXPECT_FALSE(desktop.state(icon).visible) << "an ended drag's image stays hidden";
}

// Tool windows take no drops and start no drags; a read-only participant's
// windows neither.
TEST_F(Fixture, OnlyWindowsOfAnActingParticipantThatAreNoToolsTakeDrops) {
  with_drags();
  ready();
  auto ordinary = show(record(1));
  auto popup_record = record(2, {150, 150, 80, 40});
  // This alone makes the window a tool for the host, with no window type in the record.
  popup_record.override_redirect = true;
  auto popup = show(popup_record);
  ASSERT_NE(popup, 0u);
  EXPECT_EQ(drags->windows, std::vector<pw::WindowId>{ordinary});

  // A fresh record first, so that the old host, destroyed in with_drags(), does not write into the
  // one checked below.
  drags = std::make_shared<RecordingDrags::Seen>();
  with_drags();
  ready(true);
  ASSERT_NE(show(record(3)), 0u);
  EXPECT_TRUE(drags->windows.empty());
}

TEST_F(Fixture, AnAnswerThatCannotStartADragIsRefused) {
  struct Case {
    const char* name;
    bool release_first;  // the press ended before the answer
    bool start_succeeds;
  };
  for (const auto& t : {Case{"press ended", true, true}, Case{"start failed", false, false}}) {
    SCOPED_TRACE(t.name);
    // A fresh record and a fresh host for each case, so nothing started or refused in one counts
    // in the next.
    drags = std::make_shared<RecordingDrags::Seen>();
    drags->start_succeeds = t.start_succeeds;
    with_drags();
    ready();
    auto n = show(record(1));
    auto requests = press_and_leave(n);
    ASSERT_EQ(requests.size(), 1u);
    if (t.release_first) {
      desktop.set_button_states({});
      event(n, pw::event::PointerButton{1, false, {}});
      auto withdrawn = drag_requests(drain());
      ASSERT_EQ(withdrawn.size(), 1u);
      EXPECT_EQ(withdrawn[0].kind, session::drag_kind::source_cancel);
      EXPECT_EQ(withdrawn[0].request_id, requests[0].request_id);
    }
    auto answer = drag_answer(requests[0].request_id, "r-9", requests[0].input_seq);
    auto lease = answer.lease;
    apply(sev::DragSource{std::move(answer)});
    EXPECT_TRUE(drags->started.empty());
    // Refusing must also end the lease. The copy taken before the move shares its state and shows
    // it.
    EXPECT_FALSE(lease.is_active());
    auto refused = drag_requests(drain());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].kind, session::drag_kind::refuse);
    auto* named = std::get_if<session::drag_detail::Named>(&refused[0].detail);
    ASSERT_TRUE(named);
    // The refusal names the drag by the id from the answer, since the session already counts that
    // drag as started.
    EXPECT_EQ(named->drag_id, "r-9");
  }
}

// A pending request is withdrawn, and a running drag ended, by Escape, by a
// new session and by the going of the pressed window; the focus a drag
// moves is not taken as the user's.
TEST_F(Fixture, ADragSourceIsCancelledByEscapeANewSessionAndItsWindowGoing) {
  struct Case {
    const char* name;
    bool started;  // the drag runs, not just asked for
    // Gets the fixture as an argument, as the table's lambdas capture nothing.
    std::function<void(Fixture&, pw::WindowId)> cancel;
  };
  const Case cases[] = {
      {"Escape while asked", false,
       [](Fixture& f, pw::WindowId n) {
         f.event(n, pw::KeyEvent{true, false, false, "Escape", {pw::Key::Kind::named, "Escape"}, 0xFF1B, ""});
       }},
      {"a new session while asked", false, [](Fixture& f, pw::WindowId) { f.ready(); }},
      {"the pressed window goes while asked", false, [](Fixture& f, pw::WindowId) { f.apply(sev::WindowGone{1}); }},
      {"a new session while the drag runs", true, [](Fixture& f, pw::WindowId) { f.ready(); }},
      {"its window goes while the drag runs", true, [](Fixture& f, pw::WindowId) { f.apply(sev::WindowGone{1}); }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    drags = std::make_shared<RecordingDrags::Seen>();
    with_drags();
    ready();
    auto n = show(record(1));
    auto c = desktop.state(n).client;
    auto foreign = desktop.add_foreign_window({c.x + 500, c.y, 200, 200});
    desktop.move_cursor({c.x + 10, c.y + 10});
    desktop.set_button_states({.left = true});
    event(n, pw::event::PointerButton{1, true, {}});
    // Held down for the rest of the case, to show whether a loss of focus lets it go.
    event(n, pw::KeyEvent{true, false, false, "KeyA", {pw::Key::Kind::character, "a"}, 'a', "a"});
    desktop.move_cursor({c.x + 550, c.y + 10});
    event(n, pw::event::PointerMoved{{550, 10}});
    auto requests = drag_requests(drain());
    ASSERT_EQ(requests.size(), 1u);
    if (t.started) {
      apply(sev::DragSource{drag_answer(requests[0].request_id, "r-1", requests[0].input_seq)});
      ASSERT_TRUE(drags->running);
    }
    // The drag's grab moves the focus away: held keys stay held.
    desktop.focus(foreign);
    event(n, pw::event::Focused{false});
    // Outside a drag this pass releases held keys after the focus left, as the test with the open
    // menu shows. Here it must not.
    host->about_to_wait();
    EXPECT_TRUE(inputs().empty()) << "no release of the held key";

    t.cancel(*this, n);
    auto withdrawn = drag_requests(drain());
    // A running drag is stopped through end_drag(), once. A request still waiting for its answer
    // is withdrawn by its id, and end_drag() must not be called for it.
    if (t.started) {
      EXPECT_EQ(drags->ended, 1);
    } else {
      ASSERT_FALSE(withdrawn.empty());
      EXPECT_EQ(withdrawn[0].kind, session::drag_kind::source_cancel);
      EXPECT_EQ(withdrawn[0].request_id, requests[0].request_id);
      EXPECT_EQ(drags->ended, 0);
    }
  }
}

}  // namespace
}  // namespace desktop::native::host
