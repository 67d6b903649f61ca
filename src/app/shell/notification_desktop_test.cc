// The table against the desktop's notification service on a private bus:
// what the person does on the desktop comes back as a session command.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/shell/notification_table.h"
#include "app/testing/temp_dir.h"
#include "base/testing/test_runtime.h"
#include "platform/dbus_testing/private_bus.h"

namespace app::shell {
namespace {

namespace he = desktop::session::host_event;
namespace pn = platform::notifications;

using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;

// Follows two notifications through the mock daemon: the first is activated and then closed by the
// session, the second is closed on the desktop. Events don't reach the table by themselves here;
// the test takes each from the queue and passes it to show_native_notification.
TEST(NotificationsOnTheDesktop, AButtonChosenOnTheDesktopReachesTheSession) {
  // The bus and the daemon come first, as the proxy and the notifier below both talk to that
  // service.
  platform::dbus_testing::PrivateBus bus;
  bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                    "org.freedesktop.Notifications");
  auto connection = sdbus::createSessionBusConnection();
  auto mock = sdbus::createProxy(*connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");

  base::testing::TestRuntime rt;
  app::testing::TempDir dir;
  // Guards posted, which the callback below fills and next_event empties.
  std::mutex mu;
  std::vector<NotificationEvent> posted;
  auto table = Notifications::start(
      dir / "notifications", rt.executor(),
      [&](NotificationEvent e) {
        std::lock_guard lock(mu);
        posted.push_back(std::move(e));
        return true;
      },
      [](pn::EventSink sink) { return pn::open_session_notifier("Marquen Norla", std::move(sink)); });
  std::vector<desktop::session::HostEvent> commands;
  // Commands for "m1" end up in this vector; its size shows whether an event reached the session.
  table.create("m1", "", "办公室电脑", [&](desktop::session::HostEvent e) {
    commands.push_back(std::move(e));
    return true;
  });

  // Takes the oldest posted event, or nothing after limit_ms rounds. Each round runs the runtime
  // first, so that work queued on its executor can post, and sleeps at least a millisecond with
  // the lock released. The default therefore waits ten seconds or more before it gives up.
  auto next_event = [&](int limit_ms = 10000) -> std::optional<NotificationEvent> {
    for (int i = 0; i < limit_ms; ++i) {
      rt.run_until_idle();
      {
        std::lock_guard lock(mu);
        if (!posted.empty()) {
          auto e = std::move(posted.front());
          posted.erase(posted.begin());
          return e;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  };

  notes::Notification n;
  n.notification_id = 42;
  n.summary = "新邮件";
  n.body = "来自 <b>Alice</b>";
  notes::NotificationAction reply;
  reply.action_key = "reply";
  reply.label = "回复";
  n.actions.push_back(reply);
  table.post("m1", n);
  // Posting only leads to an event; the desktop is called once that event is handed back to the
  // table.
  auto show = next_event();
  ASSERT_TRUE(show);
  table.show_native_notification(std::move(*show));

  // The mock logs each method call as a time, a name and the arguments. For Notify, arguments 3, 4
  // and 5 are the summary, the body and the actions.
  std::vector<Call> calls;
  mock->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0].get<2>();
  EXPECT_EQ(args[3].get<std::string>(), "新邮件");
  EXPECT_EQ(args[4].get<std::string>(), "来自 Alice\n办公室电脑");
  // Keys and labels alternate in one flat list, so the button has its key at 2 and its label at 3.
  const auto actions = args[5].get<std::vector<std::string>>();
  ASSERT_EQ(actions.size(), 4u);  // the body and one button, each key and label
  EXPECT_EQ(actions[0], "default");
  EXPECT_EQ(actions[3], "回复");

  // The daemon assigns ids from 1; the person clicks the button.
  mock->callMethod("EmitSignal")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.Notifications"), std::string("ActionInvoked"), std::string("us"),
                     std::vector<sdbus::Variant>{sdbus::Variant(std::uint32_t{1}), sdbus::Variant(actions[2])});
  // The signal carried the key just as the desktop received it, while the command must name the
  // session's own "reply" and 42.
  auto activated = next_event();
  ASSERT_TRUE(activated);
  EXPECT_FALSE(table.show_native_notification(std::move(*activated)));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<he::InvokeNotificationAction>(commands[0]).action_key, "reply");
  EXPECT_EQ(std::get<he::InvokeNotificationAction>(commands[0]).notification_id, 42u);

  // The session closes it: the desktop is asked to close it too.
  table.take("m1", 42);
  // Only the local vector is emptied. The mock still holds the first call in its log, so the close
  // makes two.
  calls.clear();
  mock->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].get<1>(), "CloseNotification");

  // The person closes the next one on the desktop: the session hears of it
  // and the table forgets it, so a late action of it reaches nobody.
  n.notification_id = 43;
  table.post("m1", n);
  auto second = next_event();
  ASSERT_TRUE(second);
  table.show_native_notification(std::move(*second));
  ASSERT_EQ(table.entry_count("m1"), 1u);
  // In the desktop notification specification, reason 2 means that the user dismissed it.
  const std::uint32_t dismissed_reason = 2;
  // The second notification has the daemon's id 2, not the session's 43; the table has to map one
  // to the other.
  mock->callMethod("EmitSignal")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.Notifications"), std::string("NotificationClosed"), std::string("uu"),
                     std::vector<sdbus::Variant>{sdbus::Variant(std::uint32_t{2}), sdbus::Variant(dismissed_reason)});
  auto closed = next_event();
  ASSERT_TRUE(closed);
  table.show_native_notification(std::move(*closed));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(std::get<he::DismissNotification>(commands[1]).notification_id, 43u);
  EXPECT_EQ(table.entry_count("m1"), 0u);
  mock->callMethod("EmitSignal")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.Notifications"), std::string("ActionInvoked"), std::string("us"),
                     std::vector<sdbus::Variant>{sdbus::Variant(std::uint32_t{2}), sdbus::Variant(actions[2])});
  // Passes whether no event arrives or one arrives and is ignored. What counts is that the number
  // of commands stays at 2. The shorter limit keeps the expected silence from costing the full
  // default wait.
  if (auto late = next_event(300)) table.show_native_notification(std::move(*late));
  EXPECT_EQ(commands.size(), 2u);
}

}  // namespace
}  // namespace app::shell
