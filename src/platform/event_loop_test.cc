#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Recorder {
  std::vector<std::string> log;
  std::optional<EventLoopProxy<int>> proxy;
  int stop_at = -1;
  int polls_left = 0;
  // Read by sender threads: they send once the loop has gone to sleep this
  // often, so that a slow start cannot fold their event into an earlier pass.
  std::atomic<int> waits{0};

  void new_events(ActiveEventLoop& loop, StartCause cause) {
    log.push_back(cause == StartCause::init ? "init" : cause == StartCause::poll ? "poll" : "wake");
    if (polls_left > 0) loop.set_control_flow(ControlFlow::poll);
  }
  void window_event(ActiveEventLoop&, window::WindowId, window::WindowEvent) {}
  void user_event(ActiveEventLoop& loop, int e) {
    log.push_back(std::to_string(e));
    if (e == 1 && proxy) (void)proxy->send(99);  // lands in the next pass
    if (e == stop_at) loop.exit();
  }
  void about_to_wait(ActiveEventLoop& loop) {
    log.push_back("wait");
    ++waits;
    if (polls_left > 0 && --polls_left == 0) loop.exit();
  }
};

// Returns once the loop has announced `count` waits and had a moment to
// start sleeping.
void sleep_until_waited(const Recorder& r, int count) {
  while (r.waits.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(EventLoop, DeliversInOrderPassByPassAndExits) {
  EventLoop<int> loop;
  auto proxy = loop.create_proxy();
  ASSERT_TRUE(proxy.send(1));
  ASSERT_TRUE(proxy.send(2));
  Recorder r;
  r.proxy = proxy;
  r.stop_at = 3;
  std::thread sender([p = proxy, &r] {
    sleep_until_waited(r, 2);
    (void)p.send(3);
    (void)p.send(4);  // after the exit: dropped with the loop
  });
  loop.run(r);
  sender.join();
  EXPECT_EQ(r.log, (std::vector<std::string>{"init", "1", "2", "wait", "wake", "99", "wait", "wake",
                                             "3"}));
  // Once the loop has ended a send fails and hands the event back.
  auto late = proxy.send(7);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), 7);
}

TEST(EventLoop, PollRunsPassesWithoutEventsAndProxiesWakeFromManyThreads) {
  EventLoop<int> loop;
  auto proxy = loop.create_proxy();
  Recorder r;
  r.polls_left = 3;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([p = proxy] {
      for (int i = 0; i < 250; ++i) (void)p.send(5);
    });
  }
  for (auto& s : senders) s.join();
  loop.run(r);
  EXPECT_EQ(r.log[0], "init");
  // Two polled passes follow even though nothing new arrives.
  int polls = 0, delivered = 0;
  for (const auto& l : r.log) {
    polls += l == "poll";
    delivered += l == "5";
  }
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(delivered, 1000);
  EXPECT_EQ(r.log.back(), "wait");
}

TEST(EventLoop, QueuedEventsAreReleasedWhenTheLoopEnds) {
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  EventLoopProxy<std::shared_ptr<int>> proxy = [&] {
    EventLoop<std::shared_ptr<int>> loop;
    auto p = loop.create_proxy();
    EXPECT_TRUE(p.send(std::move(owned)));
    return p;
  }();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(proxy.send(std::make_shared<int>(1)));
}

// Without a display the loop still runs; only asking for the window system
// fails, each time it is asked.
TEST(EventLoop, RunsWithoutADisplayAndSaysWhyWindowsCannotOpen) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EventLoop<int> loop;
  auto proxy = loop.create_proxy();
  std::vector<std::string> errors;
  struct Asker : Recorder {
    std::vector<std::string>* errors;
    void new_events(ActiveEventLoop& loop, StartCause cause) {
      Recorder::new_events(loop, cause);
      auto d = loop.desktop();
      if (!d) errors->push_back(d.error());
    }
  } asker;
  asker.stop_at = 2;
  asker.errors = &errors;
  ASSERT_TRUE(proxy.send(1));
  std::thread sender([p = proxy, &asker] {
    sleep_until_waited(asker, 1);
    (void)p.send(2);
  });
  loop.run(asker);
  sender.join();
  EXPECT_EQ(asker.log, (std::vector<std::string>{"init", "1", "wait", "wake", "2"}));
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_EQ(e.rfind("the window system is unavailable: ", 0), 0u) << e;
}

}  // namespace
}  // namespace platform
