// The drag side on the test display, against a raw X client as the target.

#include "platform/xdnd/x11_drag_side.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::xdnd {
namespace {

struct Quiet final : DragListener {
  void native_target(std::uint32_t, RootPoint) override {}
  void native_answer(std::uint32_t, bool) override {}
  void native_drop(std::uint32_t) override {}
  void own_window(std::optional<std::uint32_t>, RootPoint) override {}
  void own_drop(std::uint32_t) override {}
  void ended(DragEnd, bool) override {}
};

// Saves that never finish until the test says so.
struct HeldSaves final : DragData {
  void fetch(const std::string&, std::function<void(std::shared_ptr<DragBytes>)> done) override { done(nullptr); }
  void direct_save(const std::string& uri, std::function<void(bool)> done) override {
    std::lock_guard lock(mu);
    uris.push_back(uri);
    held.push_back(std::move(done));
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  std::mutex mu;
  std::vector<std::string> uris;
  std::vector<std::function<void(bool)>> held;
};

// The next SelectionNotify's property, within a few seconds.
std::optional<xcb_atom_t> next_notify(xcb_connection_t* c) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    std::optional<xcb_atom_t> property;
    if ((e->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
      property = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
    }
    std::free(e);
    if (property) return property;
  }
  return std::nullopt;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  std::free(r);
  return a;
}

// A local program asking for XdndDirectSave0 again and again gets as many
// saves as any transfers, no more; the others are refused at once.
TEST(X11DragSideTest, DirectSavesCountAgainstTheTransferLimit) {
  auto started = x11data::DataThread::start();
  ASSERT_TRUE(started) << started.error();
  auto thread = std::move(*started);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection{xcb_connect(nullptr, nullptr),
                                                                          xcb_disconnect};
  xcb_connection_t* c = connection.get();
  Quiet quiet;
  auto data = std::make_shared<HeldSaves>();
  std::shared_ptr<X11DragSide> side;
  std::promise<GrabOutcome> grabbed;
  // The drag runs while the button is held, pressed where no program takes
  // the press (and so the pointer).
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t pad = xcb_generate_id(c);
  const std::uint32_t pad_values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, pad, screen->root, 550, 550, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_DONT_PROPAGATE, pad_values);
  xcb_map_window(c, pad);
  xcb_flush(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(std::system("xdotool mousemove 590 590 mousedown 1"), 0);
  thread->run_and_wait([&] {
    side = std::make_shared<X11DragSide>(*thread);
    side->start({"text/plain"}, std::string("saved.txt"), 0, quiet, data,
                [&](GrabOutcome outcome) { grabbed.set_value(outcome); });
  });
  ASSERT_EQ(grabbed.get_future().get(), GrabOutcome::taken);
  // The first grabbed event makes the drag the selection's owner.
  ASSERT_EQ(std::system("xdotool mousemove 600 600 && xdotool mousemove 610 610"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t selection = atom(c, "XdndSelection"), save = atom(c, "XdndDirectSave0");
  const std::string uri = "file:///nowhere/saved.txt";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, side->window(), save, atom(c, "text/plain"), 8,
                      static_cast<std::uint32_t>(uri.size()), uri.data());
  const std::size_t asked = kMaxTransfers + 3;
  for (std::size_t i = 0; i < asked; ++i) {
    xcb_convert_selection(c, w, selection, save, atom(c, ("SAVE_" + std::to_string(i)).c_str()), XCB_CURRENT_TIME);
  }
  xcb_flush(c);
  // The refusals come at once, with no property.
  for (std::size_t i = kMaxTransfers; i < asked; ++i) {
    auto refused = next_notify(c);
    ASSERT_TRUE(refused) << "request " << i << " was not refused";
    EXPECT_EQ(*refused, static_cast<xcb_atom_t>(XCB_NONE));
  }
  EXPECT_EQ(data->count(), kMaxTransfers);
  thread->run_and_wait([&] { EXPECT_EQ(side->transfers(), kMaxTransfers); });
  {
    std::lock_guard lock(data->mu);
    for (auto& done : data->held) done(false);
  }
  // Each answered save is a transfer less.
  for (std::size_t i = 0; i < kMaxTransfers; ++i) ASSERT_TRUE(next_notify(c));
  thread->run_and_wait([&] {
    EXPECT_EQ(side->transfers(), 0u);
    side->abort();
    side.reset();
  });
  (void)std::system("xdotool mouseup 1");
  xcb_destroy_window(c, w);
  xcb_flush(c);
}

}  // namespace
}  // namespace platform::xdnd
