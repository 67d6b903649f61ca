/*
 * Drives the session-bus notifier against a mock notification daemon on a private bus. The fixture
 * starts the daemon before it connects; a test then opens its own notifier, calls it, and reads
 * back through the mock's call log what was sent. For the way back the mock is told to emit
 * signals, and the recorder hands out the resulting events by position. The last test has a bus
 * without the daemon and checks the failure path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>

#include "platform/dbus_testing/event_recorder.h"
#include "platform/dbus_testing/private_bus.h"
#include "platform/notifications/notifications.h"

namespace platform::notifications {
namespace {

using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;

using Events = dbus_testing::EventRecorder<Event>;

// Picture, urgency and flags keep their defaults, so a notification made here goes out with normal
// urgency.
Notification plain(std::string title, std::string body, std::vector<Action> actions = {}, std::uint32_t replaces = 0) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.actions = std::move(actions);
  n.replaces = replaces;
  return n;
}

class DbusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.start_service({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                       "org.freedesktop.Notifications");
    connection_ = sdbus::createSessionBusConnection();
    mock_ = sdbus::createProxy(*connection_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
  }

  // The mock's log grows over a test and reading does not clear it. In an entry, field 1 is the
  // method's name and field 2 its arguments.
  std::vector<Call> calls() {
    std::vector<Call> out;
    mock_->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(out);
    return out;
  }

  // Declared first and so destroyed last: the proxy goes before the connection it was made on, and
  // both before the bus.
  dbus_testing::PrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> mock_;
};

TEST_F(DbusNotifierTest, ShowsWithActionsAndRoutesEventsBack) {
  Events events{Closed{0, CloseReason::undefined}};
  auto notifier = open_session_notifier("Marquen Norla", events.sink());
  ASSERT_TRUE(notifier) << notifier.error();

  auto id = (*notifier)->show(plain("新消息", "你好", {{"default", "打开"}, {"reply", "回复"}}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_NE(*id, 0u);

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].get<1>(), "Notify");
  const auto& args = recorded[0].get<2>();
  // The checks go by position: 0 is the program's name, 3 the title, 4 the body, 5 the actions and
  // 6 the hints.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0].get<std::string>(), "Marquen Norla");
  EXPECT_EQ(args[3].get<std::string>(), "新消息");
  EXPECT_EQ(args[4].get<std::string>(), "你好");
  // Actions travel as one flat list, key then label, so two actions make four strings.
  EXPECT_EQ(args[5].get<std::vector<std::string>>(),
            (std::vector<std::string>{"default", "打开", "reply", "回复"}));

  // A replacement keeps the id it replaces.
  auto again = (*notifier)->show(plain("新消息", "两条", {}, *id));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *id);

  // The daemon never sends ActionInvoked on its own: emit it as the desktop would.
  mock_->callMethod("EmitSignal")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.Notifications"), std::string("ActionInvoked"), std::string("us"),
                     std::vector<sdbus::Variant>{sdbus::Variant(*id), sdbus::Variant(std::string("reply"))});
  // Showing raises no event of its own, so the emitted signal is the first one, at index 0.
  auto invoked = events.wait_next(0);
  // An assertion that ends the test, since std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<ActionInvoked>(invoked));
  EXPECT_EQ(std::get<ActionInvoked>(invoked).id, *id);
  EXPECT_EQ(std::get<ActionInvoked>(invoked).key, "reply");

  ASSERT_TRUE((*notifier)->close(*id));
  auto closed = events.wait_next(1);
  ASSERT_TRUE(std::holds_alternative<Closed>(closed));
  EXPECT_EQ(std::get<Closed>(closed).id, *id);
  // The mock daemon reports its own closings as expired.
  EXPECT_EQ(std::get<Closed>(closed).reason, CloseReason::expired);

  // Reasons map through; unknown ones become undefined.
  struct Case {
    std::uint32_t sent;
    CloseReason want;
  };
  // 2 and 3 are values of the enum and come through unchanged; 0 and 99 lie outside its range of 1
  // to 4.
  for (auto [sent, want] : {Case{2, CloseReason::dismissed}, Case{3, CloseReason::closed_by_call},
                            Case{0, CloseReason::undefined}, Case{99, CloseReason::undefined}}) {
    size_t index;
    {
      // The position the next event will take is read before the signal goes out, and under the
      // lock because the sink fills the list on the bus thread. With the two events above
      // recorded, the first round waits for index 2.
      std::lock_guard lock(events.mu);
      index = events.got.size();
    }
    mock_->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.freedesktop.Notifications"), std::string("NotificationClosed"),
                       std::string("uu"), std::vector<sdbus::Variant>{sdbus::Variant(*id), sdbus::Variant(sent)});
    auto e = events.wait_next(index);
    ASSERT_TRUE(std::holds_alternative<Closed>(e));
    EXPECT_EQ(std::get<Closed>(e).reason, want) << sent;
  }
}

TEST_F(DbusNotifierTest, PictureUrgencyAndBehaviourGoAsHints) {
  auto notifier = open_session_notifier("Marquen Norla", [](Event) {});
  ASSERT_TRUE(notifier) << notifier.error();
  Notification n = plain("标题", "正文");
  n.image_path = "/tmp/notification-abc123/image.png";
  n.urgency = Notification::Urgency::critical;
  n.resident = true;
  n.silent = true;
  ASSERT_TRUE((*notifier)->show(n));
  ASSERT_TRUE((*notifier)->show(plain("标题", "正文")));

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  auto hints = recorded[0].get<2>()[6].get<std::map<std::string, sdbus::Variant>>();
  EXPECT_EQ(hints["image-path"].get<std::string>(), "/tmp/notification-abc123/image.png");
  // The urgency is sent as a single byte with the enum's value: 2 for critical, 1 for normal.
  EXPECT_EQ(hints["urgency"].get<std::uint8_t>(), 2);
  EXPECT_TRUE(hints["resident"].get<bool>());
  EXPECT_TRUE(hints["suppress-sound"].get<bool>());
  // Uses count, because operator[] would add the missing key.
  EXPECT_EQ(hints.count("transient"), 0u);
  // A plain one carries only its urgency.
  hints = recorded[1].get<2>()[6].get<std::map<std::string, sdbus::Variant>>();
  // The size comes before the lookup for the same reason: a lookup could change it.
  EXPECT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints["urgency"].get<std::uint8_t>(), 1);
}

// Opening needs only the bus and succeeds; the absent daemon is noticed when something is shown,
// and comes back as an error value, not as an exception.
TEST(DbusNotifierNoDaemon, ShowFailsAsAValue) {
  dbus_testing::PrivateBus bus;
  auto notifier = open_session_notifier("Marquen Norla", [](Event) {});
  ASSERT_TRUE(notifier) << notifier.error();
  auto id = (*notifier)->show(plain("标题", "正文"));
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().find("notification not shown"), std::string::npos);
}

}  // namespace
}  // namespace platform::notifications
