/*
 * Exercises the data thread and its atoms against a live X server on the default display; only the
 * media type syntax test does without one. Work is posted to the thread and its results come back
 * through futures with a time limit, so the assertions mostly run on the test's own thread.
 */
#include "platform/x11data/data_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "base/thread_name.h"

namespace platform::x11data {
namespace {

using namespace std::chrono_literals;

// A failed start is recorded here with its error and gives null, so callers stop at their
// ASSERT_TRUE.
std::unique_ptr<DataThread> start_thread() {
  auto t = DataThread::start();
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t ? std::move(*t) : nullptr;
}

template <typename F>
auto on_thread(DataThread& t, F f) {
  std::promise<decltype(f())> p;
  auto fut = p.get_future();
  // The job borrows locals by reference; the blocking get() below keeps them alive while f runs. f
  // has to return a value, which is why jobs with nothing to report return 0.
  t.post([&] { p.set_value(f()); });
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  return fut.get();
}

TEST(DataThread, RunsJobsAndTimersInOrderOnItsOwnThread) {
  auto t = start_thread();
  ASSERT_TRUE(t);
  EXPECT_EQ(on_thread(*t, [] { return base::thread_name(); }), "marquen-x11-data");
  EXPECT_FALSE(t->on_data_thread());

  std::promise<std::vector<int>> done;
  auto order = std::make_shared<std::vector<int>>();
  t->post([&, order] {
    auto start = DataThread::Clock::now();
    // The timers are set out of order on purpose: 30, 10 (cancelled), 20 and 40 ms. None can fire
    // before this job ends, since they share its thread, so 1 comes first; 99 would show a failed
    // cancel.
    t->run_at(start + 30ms, [order] { order->push_back(3); });
    auto cancelled = t->run_at(start + 10ms, [order] { order->push_back(99); });
    t->run_at(start + 20ms, [order] { order->push_back(2); });
    t->run_at(start + 40ms, [&, order] { done.set_value(*order); });
    t->cancel_timer(cancelled);
    order->push_back(1);
  });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<int>{1, 2, 3}));
}

// A handler that looks at ClientMessages of one type.
struct ClientMessages : EventHandler {
  xcb_atom_t type = 0;
  std::promise<std::uint32_t> got;
  void on_event(const xcb_generic_event_t& e) override {
    // The mask removes the top bit, which the server sets on events made by SendEvent, as the one
    // in this test is.
    if ((e.response_type & 0x7F) != XCB_CLIENT_MESSAGE) return;
    const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(e);
    if (m.type == type) got.set_value(m.data.data32[0]);
  }
};

// Two handlers that the same event concerns both see it, whichever was
// added first; one it does not concern lets it pass.
TEST(DataThread, EveryHandlerSeesTheEventsOfItsWindow) {
  auto t = start_thread();
  ASSERT_TRUE(t);
  ClientMessages first, second, other;
  on_thread(*t, [&] {
    first.type = second.type = t->atoms().get("MARQUEN_TEST_SHARED");
    other.type = t->atoms().get("MARQUEN_TEST_OTHER");
    t->add_handler(&first);
    // Placed between the two interested handlers, to show that it does not stop the event from
    // reaching the second.
    t->add_handler(&other);
    t->add_handler(&second);
    // Another client writes to our window.
    int screen = 0;
    xcb_connection_t* peer = xcb_connect(nullptr, &screen);
    xcb_client_message_event_t m;
    std::memset(&m, 0, sizeof m);
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = t->window();
    m.type = first.type;
    m.data.data32[0] = 42;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever it selected.
    xcb_send_event(peer, 0, t->window(), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(peer);
    // Waiting for any reply proves that the server has handled the earlier send before the peer
    // disconnects.
    free(xcb_get_input_focus_reply(peer, xcb_get_input_focus(peer), nullptr));
    xcb_disconnect(peer);
    return 0;
  });
  for (auto* h : {&first, &second}) {
    auto fut = h->got.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 42u);
  }
  // No wait is needed: `other` comes before `second` in the handler order, so it was already
  // called when `second` got its value.
  EXPECT_EQ(other.got.get_future().wait_for(0s), std::future_status::timeout);
  // The handlers are locals of this test and must be detached before they go out of scope.
  on_thread(*t, [&] {
    t->remove_handler(&first);
    t->remove_handler(&other);
    t->remove_handler(&second);
    return 0;
  });
}

TEST(Atoms, OnlyValidBoundedMediaTypesBecomeAtomsWithinTheBudget) {
  auto t = start_thread();
  ASSERT_TRUE(t);
  on_thread(*t, [&] {
    // A budget of its own, so the count is exact and the process budget is untouched.
    Atoms atoms(t->connection(), std::make_shared<AtomBudget>(2));
    EXPECT_FALSE(atoms.media_type("text"));
    EXPECT_FALSE(atoms.media_type("text/plain\t"));
    EXPECT_FALSE(atoms.media_type("a/" + std::string(254, 'b')));  // 256 bytes
    // Known to every server already: no budget spent.
    auto stamp = std::to_string(DataThread::Clock::now().time_since_epoch().count());
    // The stamp makes the names new to the server: an atom left by an earlier run would be found
    // for free. The first two take the budget from 2 to 0, so the third is refused.
    EXPECT_TRUE(atoms.media_type("application/x-marquen-test-a" + stamp));
    EXPECT_TRUE(atoms.media_type("application/x-marquen-test-b" + stamp));
    EXPECT_FALSE(atoms.media_type("application/x-marquen-test-c" + stamp));
    // A cached or existing one still resolves after the budget is spent.
    EXPECT_TRUE(atoms.media_type("application/x-marquen-test-a" + stamp));
    auto a = *atoms.media_type("application/x-marquen-test-a" + stamp);
    // The last two entries stay empty by different routes: None is never asked for, while the
    // other value is asked for and expected to have no name.
    xcb_atom_t list[] = {a, XCB_ATOM_NONE, 0x7FFFFFF};
    auto names = atoms.names(list);
    EXPECT_EQ(names[0], "application/x-marquen-test-a" + stamp);
    EXPECT_EQ(names[1], "");
    EXPECT_EQ(names[2], "");
    return 0;
  });
}

TEST(MediaType, Syntax) {
  struct Case {
    std::string_view text;
    // The ';' separates two rules: a space fails in "te xt/plain" but passes among the parameters.
    // C2 85 decodes to the control U+0085 and fails, while C3 A9 decodes to U+00E9 and passes.
    bool valid;
  } cases[] = {
      {"text/plain", true},
      {"text/plain; charset=utf-8", true},
      {"application/x-qt-windows-mime;value=\"My Format\"", true},
      {"image/svg+xml", true},
      {"text", false},
      {"/plain", false},
      {"text/", false},
      {"text/pl/ain", false},
      {"te xt/plain", false},
      {"text/plain;\tx", false},
      {"text/plain;\x7f", false},
      {"text/plain;\xc2\x85", false},
      {"text/plain;\xff", false},
      {"text/plain;caf\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_media_type(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace platform::x11data
