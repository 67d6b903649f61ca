/*
 * Drives the notification table against a fake desktop notifier, with a test runtime whose clock
 * the tests advance by hand. A posted notification is prepared in the background and comes back as
 * an event in `posted_`; the helpers wait for it and hand it to the table, which then shows it on
 * the fake. Clicks and closings travel the other way: the fake raises them, they land in `posted_`
 * too, and delivering them yields session commands in `commands_` or local removal. Nothing is
 * delivered by itself, so a test can change the table between an event's posting and its delivery.
 */
#include "app/shell/notification_table.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/testing/temp_dir.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/draw/testing/encode_images.h"
#include "platform/notifications/fake_notifier.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
namespace ne = notification_event;
namespace he = desktop::session::host_event;
namespace pn = platform::notifications;
namespace vd = ::marquen::norla::virtualdesktop::v1;

// A white 2 by 2 picture: 4 pixels of 4 channels make the 16 bytes. The hash covers the encoded
// PNG, not the pixels. `mime` changes the declared type alone, so "image/jpeg" gives a picture
// whose type contradicts its bytes.
vd::Image png_image(std::string mime = "image/png") {
  std::vector<std::uint8_t> rgba(16, 0xff);
  auto png = desktop::session::testing::encode_png(2, 2, desktop::session::testing::PngColour::Rgba, rgba);
  vd::Image image;
  image.mime_type = std::move(mime);
  image.data = base::Bytes::copy_from(png);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(png.data(), png.size(), digest);
  image.content_hash = base::Bytes::copy_from(std::span<const std::uint8_t>(digest, sizeof digest));
  return image;
}

// The body carries a tag and an entity so that the clean-up has something to do. Each key becomes
// an action in the given order, which fixes the indexes the tests expect.
notes::Notification note(std::uint64_t id, std::vector<std::string> action_keys = {}) {
  notes::Notification n;
  n.notification_id = id;
  n.summary = "构建完成";
  n.body = "<b>main</b> 已通过 &amp; 已发布";
  n.app_name = "CI";
  for (const auto& k : action_keys) {
    notes::NotificationAction a;
    a.action_key = k;
    a.label = "动作 " + k;
    n.actions.push_back(std::move(a));
  }
  return n;
}

// `table_` is declared last and so destroyed first, while the lock, the vectors and the runtime
// that its callbacks use still exist.
class NotificationTableTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(bool notifier_opens = true) {
    opens_ = notifier_opens;
    table_.emplace(Notifications::start(
        dir_ / "notifications", rt_.executor(),
        [this](NotificationEvent e) {
          // The mutex guards `posted_` here and in the helpers; none of them may hold it while
          // running the runtime or raising an event, as this callback would then wait for itself.
          std::lock_guard lock(mu_);
          posted_.push_back(std::move(e));
          return true;
        },
        [this](pn::EventSink sink) -> base::Result<std::unique_ptr<pn::Notifier>, std::string> {
          // Read at each opening attempt, not once at the start.
          if (!opens_) return base::make_unexpected(std::string("no session bus: refused"));
          auto fake = std::make_unique<pn::FakeNotifier>(std::move(sink));
          // Keeps a plain pointer before ownership passes to the table; it is valid as long as the
          // table holds its notifier.
          fake_ = fake.get();
          return std::unique_ptr<pn::Notifier>(std::move(fake));
        }));
    table_->create("m1", "north", "办公室电脑", [this](desktop::session::HostEvent e) {
      // Returning false plays a session that no longer takes commands.
      if (!session_open_) return false;
      commands_.push_back(std::move(e));
      return true;
    });
  }

  // Runs the runtime until `count` events were posted, and takes them.
  std::vector<NotificationEvent> wait_posted(std::size_t count = 1) {
    // The limit is real time, not the runtime's clock, because the preparation works on a blocking
    // pool that advancing the clock does not hurry.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      rt_.run_until_idle();
      {
        std::lock_guard lock(mu_);
        // Hands over everything posted so far and leaves the vector empty, so the next wait counts
        // from zero.
        if (posted_.size() >= count) return std::exchange(posted_, {});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "fewer than " << count << " events";
    return {};
  }

  // Feeds every posted event back to the table, as the event loop does;
  // returns the last result.
  bool deliver(std::vector<NotificationEvent> events) {
    // With several events the earlier results are lost, and an empty list gives false; tests that
    // check the result pass a single event.
    bool out = false;
    for (auto& e : events) out = table_->show_native_notification(std::move(e));
    return out;
  }

  // Posts and shows; returns the desktop id.
  std::uint32_t show(notes::Notification n) {
    // The count taken before lets the check below prove that exactly one toast was added, and
    // makes the new count usable as its id.
    const std::size_t before = fake_ ? fake_->shown.size() : 0;
    table_->post("m1", std::move(n));
    deliver(wait_posted());
    EXPECT_EQ(fake_->shown.size(), before + 1);
    return static_cast<std::uint32_t>(fake_->shown.size());  // the fake numbers them 1, 2, …
  }

  // The activation that the desktop's event became.
  NotificationEvent raise(pn::Event e) {
    // Relies on the event being posted before `raise` returns. If the table's side filtered it
    // out, the caller gets an `Expired` with an empty identity, which matches no entry and so
    // changes nothing when delivered.
    fake_->raise(std::move(e));
    std::lock_guard lock(mu_);
    if (posted_.empty()) return ne::Expired{};
    auto out = std::move(posted_.back());
    posted_.clear();
    return out;
  }
  std::size_t posted_count() {
    std::lock_guard lock(mu_);
    return posted_.size();
  }

  base::testing::TestRuntime rt_;
  app::testing::TempDir dir_;
  std::mutex mu_;
  std::vector<NotificationEvent> posted_;
  pn::FakeNotifier* fake_ = nullptr;
  bool opens_ = true;
  bool session_open_ = true;
  std::vector<desktop::session::HostEvent> commands_;
  std::optional<Notifications> table_;
};

TEST_F(NotificationTableTest, ShownWithCleanedBodyAttributionAndPicture) {
  auto n = note(7);
  n.image = png_image();
  n.app_icon.emplace();
  n.app_icon->images = {png_image()};
  n.urgency = notes::NotificationUrgency::Low;
  show(n);
  const pn::Notification& shown = fake_->shown.back();
  EXPECT_EQ(shown.title, "构建完成");
  // The tags are gone, the ampersand is still an entity, and the attribution line joins the
  // application's name and the source's display name.
  EXPECT_EQ(shown.body, "main 已通过 &amp; 已发布\nCI · 办公室电脑");
  EXPECT_EQ(fs::path(shown.image_path).filename(), "image.png");  // the picture wins over the icon
  EXPECT_TRUE(fs::exists(shown.image_path));
  EXPECT_EQ(shown.urgency, pn::Notification::Urgency::low);
  EXPECT_TRUE(shown.silent);

  // Without app name the attribution is the display name alone.
  auto bare = note(8);
  bare.app_name.clear();
  bare.body.clear();
  show(bare);
  EXPECT_EQ(fake_->shown.back().body, "办公室电脑");
  EXPECT_EQ(fake_->shown.back().urgency, pn::Notification::Urgency::normal);
  EXPECT_TRUE(fake_->shown.back().image_path.empty());
}

TEST_F(NotificationTableTest, ARepostReplacesAndEventsOfTheOldOneAreIgnored) {
  const std::uint32_t first = show(note(7, {"reply"}));
  // Action 0 is the body, so the "reply" button is at 1. Its key contains the toast id, which is
  // what the repost must change.
  const std::string old_key = fake_->shown.back().actions[1].key;
  const auto old_activation = raise(pn::ActionInvoked{first, old_key});
  ASSERT_TRUE(std::holds_alternative<ne::Activated>(old_activation));

  table_->post("m1", note(7, {"reply"}));
  // The first one leaves the desktop before the second is prepared.
  EXPECT_EQ(fake_->closed, std::vector<std::uint32_t>{first});
  deliver(wait_posted());
  EXPECT_EQ(fake_->shown.size(), 2u);
  EXPECT_NE(fake_->shown.back().actions[1].key, old_key);  // a new toast id

  // This event was made while the first toast was up, so the stale identity reaches the table and
  // has to be rejected there. The raise further down is stopped earlier, before anything is
  // posted.
  EXPECT_FALSE(deliver({old_activation}));
  EXPECT_TRUE(commands_.empty());
  // The desktop's late events about the first one find nothing either.
  fake_->raise(pn::ActionInvoked{first, old_key});
  EXPECT_EQ(posted_count(), 0u);

  table_->take("m1", 7);
  // Two closings in total: the first toast at the repost, the second one now.
  EXPECT_EQ(fake_->closed.size(), 2u);
  EXPECT_EQ(table_->entry_count("m1"), 0u);
  table_->take("m1", 7);  // unknown id
  table_->take("m9", 7);  // unknown source
}

TEST_F(NotificationTableTest, BodyAndButtonsRouteBackAsSessionCommands) {
  const std::uint32_t id = show(note(7, {"default", "reply", "archive"}));
  const auto& actions = fake_->shown.back().actions;
  ASSERT_EQ(actions.size(), 3u);  // the body, then a button for each non-default action
  EXPECT_EQ(actions[0].key, "default");
  EXPECT_EQ(actions[1].label, "动作 reply");
  // The suffix is the position in the session's list: "default" holds 0 without getting a button,
  // so reply is 1 and archive is 2.
  EXPECT_EQ(actions[1].key.substr(actions[1].key.rfind('/')), "/1");
  EXPECT_EQ(actions[2].key.substr(actions[2].key.rfind('/')), "/2");

  // A body click is answered by the action whose key is "default", a button click by its index;
  // neither asks for the panel, since both actions exist.
  EXPECT_FALSE(deliver({raise(pn::ActionInvoked{id, "default"})}));
  EXPECT_FALSE(deliver({raise(pn::ActionInvoked{id, actions[2].key})}));
  ASSERT_EQ(commands_.size(), 2u);
  auto first = std::get<he::InvokeNotificationAction>(commands_[0]);
  EXPECT_EQ(first.action_key, "default");
  EXPECT_EQ(first.notification_id, 7u);
  EXPECT_EQ(std::get<he::InvokeNotificationAction>(commands_[1]).action_key, "archive");
  EXPECT_EQ(table_->entry_count("m1"), 1u);  // the session closes it when it wants

  // A key naming another notification's base is not taken.
  fake_->raise(pn::ActionInvoked{id, "00000000000000000000000000000000/7/00000000000000000000000000000000/1"});
  EXPECT_EQ(posted_count(), 0u);

  // The person dismisses it: the session is told and the entry goes.
  EXPECT_FALSE(deliver({raise(pn::Closed{id, pn::CloseReason::dismissed})}));
  ASSERT_EQ(commands_.size(), 3u);
  EXPECT_EQ(std::get<he::DismissNotification>(commands_[2]).notification_id, 7u);
  EXPECT_EQ(table_->entry_count("m1"), 0u);
}

// The one action is "reply", so the search for "default" finds nothing and the true result asks
// the caller to bring the panel forward.
TEST_F(NotificationTableTest, BodyClickWithoutDefaultActionBringsThePanelAndSendsNothing) {
  const std::uint32_t id = show(note(7, {"reply"}));
  EXPECT_TRUE(deliver({raise(pn::ActionInvoked{id, "default"})}));
  EXPECT_TRUE(commands_.empty());
}

TEST_F(NotificationTableTest, ResidentOneIsPutBackAfterItsActionUnlessTheSessionIsGone) {
  auto n = note(7, {"default"});
  n.resident = true;
  const std::uint32_t id = show(n);
  deliver({raise(pn::ActionInvoked{id, "default"})});
  // Putting the toast back appears in the fake as a second showing that replaces the first,
  // silently, rather than as a new toast.
  ASSERT_EQ(fake_->shown.size(), 2u);
  EXPECT_EQ(fake_->shown.back().replaces, id);
  EXPECT_TRUE(fake_->shown.back().silent);

  // The sender now returns false, so the click must not lead to a third showing.
  session_open_ = false;
  deliver({raise(pn::ActionInvoked{id, "default"})});
  EXPECT_EQ(fake_->shown.size(), 2u);
}

TEST_F(NotificationTableTest, EveryActionIsAButtonOfItsOwn) {
  const std::uint32_t id = show(note(9, {"default", "a", "b&c", "d", "e", "f", "g"}));
  const auto& actions = fake_->shown.back().actions;
  ASSERT_EQ(actions.size(), 7u);  // the body and six buttons: nothing hides behind a menu
  EXPECT_EQ(actions[6].label, "动作 g");
  // Seven keys make indexes 0 to 6; the last one, "g", keeps 6 although it is the sixth button.
  EXPECT_EQ(actions[6].key.substr(actions[6].key.rfind('/')), "/6");  // the index counts "default"
  EXPECT_FALSE(deliver({raise(pn::ActionInvoked{id, actions[6].key})}));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(std::get<he::InvokeNotificationAction>(commands_[0]).action_key, "g");
}

TEST_F(NotificationTableTest, ExpiryLocalAndFromTheDesktop) {
  const auto now = rt_.clock().system_now();
  const auto at = [&](std::chrono::seconds from_now) {
    google::protobuf::norla_pb::Timestamp t;
    // Cutting to whole seconds can move the deadline forward by less than one second: 10 seconds
    // from now falls after 9 and no later than 10. Hence nothing may come after advancing 9, and
    // the event must be there after 11.
    t.seconds = std::chrono::duration_cast<std::chrono::seconds>((now + from_now).time_since_epoch()).count();
    return t;
  };
  auto n = note(7);
  n.expires_at = at(std::chrono::seconds(10));
  show(n);
  show(note(8));  // no expiry: never goes by itself
  rt_.advance(std::chrono::seconds(9));
  EXPECT_EQ(posted_count(), 0u);
  rt_.advance(std::chrono::seconds(2));
  deliver(wait_posted());
  EXPECT_EQ(table_->entry_count("m1"), 1u);
  EXPECT_EQ(fake_->closed.size(), 1u);
  // A year passes without an event because a notification without `expires_at` gets no timer.
  rt_.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(posted_count(), 0u);

  // Posted already expired: the one shown under that id goes, nothing shows.
  auto stale = note(8);
  // Measured from the `now` taken at the start of the test, which the advances have left far
  // behind.
  stale.expires_at = at(std::chrono::seconds(0));
  table_->post("m1", stale);
  EXPECT_EQ(table_->entry_count("m1"), 0u);
  EXPECT_EQ(fake_->closed.size(), 2u);
  stale.expires_at->nanos = -1;  // malformed counts as expired
  table_->post("m1", stale);
  rt_.run_until_idle();
  // An expired post starts no preparation, so no event follows it.
  EXPECT_EQ(posted_count(), 0u);

  // The desktop timed one out: only a transient one leaves the table.
  auto transient = note(11);
  transient.transient = true;
  const std::uint32_t t = show(transient);
  EXPECT_TRUE(fake_->shown.back().transient);
  const std::uint32_t p = show(note(12));
  // A time-out of a lasting notification posts nothing, so its entry stays for the session to
  // close.
  fake_->raise(pn::Closed{p, pn::CloseReason::expired});
  EXPECT_EQ(posted_count(), 0u);
  deliver({raise(pn::Closed{t, pn::CloseReason::expired})});
  // The one left is 12. The missing command shows that a desktop time-out is not reported to the
  // session as a dismissal.
  EXPECT_EQ(table_->entry_count("m1"), 1u);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(NotificationTableTest, ABadPictureShowsNothingAndIsLogged) {
  base::testing::LogCapture logs;
  auto n = note(5);
  // PNG bytes declared as JPEG make the preparation fail, so the event carries an error in place
  // of the files.
  n.image = png_image("image/jpeg");
  table_->post("m1", n);
  deliver(wait_posted());
  EXPECT_TRUE(fake_->shown.empty());
  ASSERT_EQ(logs.with_message("a native notification could not be shown").size(), 1u);
  EXPECT_NE(logs.with_message("a native notification could not be shown")[0].find("notification_id=5"),
            std::string::npos);
  // The entry outlives the failure: the session still regards the notification as open and may
  // close or replace it.
  EXPECT_EQ(table_->entry_count("m1"), 1u);
  // No prepared folder is left behind.
  for (const auto& e : fs::directory_iterator(dir_ / "notifications")) ADD_FAILURE() << e.path();
}

TEST_F(NotificationTableTest, TheSourceGoingTakesAllItsNotifications) {
  show(note(1));
  show(note(2));
  table_->post("m1", note(3));  // still being prepared
  // Takes the third one's event but holds it back, so that the source disappears between
  // preparation and showing.
  auto late = wait_posted();
  table_->remove_source("m1");
  // Two and not three: the third notification had no toast yet.
  EXPECT_EQ(fake_->closed.size(), 2u);
  deliver(std::move(late));  // its Show finds no entry
  EXPECT_EQ(fake_->shown.size(), 2u);
  table_->post("m1", note(4));  // unknown source now
  rt_.run_until_idle();
  EXPECT_EQ(posted_count(), 0u);
  // The first two folders went with their entries, the third with the undelivered event's files.
  EXPECT_TRUE(fs::is_empty(dir_ / "notifications"));
}

TEST_F(NotificationTableTest, ReCreatingASourceDropsItsOldNotifications) {
  const std::uint32_t id = show(note(1, {"default"}));
  table_->create("m1", "north", "办公室电脑", [](desktop::session::HostEvent) { return true; });
  // Replacing the source closes the toast without a `take` from the session.
  EXPECT_EQ(fake_->closed, std::vector<std::uint32_t>{id});
  EXPECT_EQ(table_->entry_count("m1"), 0u);
}

TEST(NotificationTableStart, LeftoversGoOnceTheNotifierOpensAndOpeningIsRetried) {
  base::testing::TestRuntime rt;
  app::testing::TempDir dir;
  base::testing::LogCapture logs;
  const fs::path notifications = dir / "notifications";
  // One real leftover among four lookalikes and neighbours: a plain file and a link with the right
  // prefix, the link's target, and a folder with another name. Only the leftover may go.
  fs::create_directories(notifications / "notification-old123");
  std::ofstream(notifications / "notification-old123" / "app.png") << "x";
  std::ofstream(notifications / "notification-file1") << "x";
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", notifications / "notification-link1");
  fs::create_directories(notifications / "webview");  // not ours

  bool opens = false;
  pn::FakeNotifier* fake = nullptr;
  std::mutex mu;
  std::vector<NotificationEvent> posted;
  // The first opening fails, so the leftovers are listed but stay in place until a later opening
  // succeeds.
  auto table = Notifications::start(
      notifications, rt.executor(),
      [&](NotificationEvent e) {
        std::lock_guard lock(mu);
        posted.push_back(std::move(e));
        return true;
      },
      [&](pn::EventSink sink) -> base::Result<std::unique_ptr<pn::Notifier>, std::string> {
        if (!opens) return base::make_unexpected(std::string("no session bus: refused"));
        auto f = std::make_unique<pn::FakeNotifier>(std::move(sink));
        fake = f.get();
        return std::unique_ptr<pn::Notifier>(std::move(f));
      });
  EXPECT_FALSE(table.notifier_ready());
  EXPECT_EQ(logs.count("the native notification activation entry could not be registered"), 1u);
  EXPECT_TRUE(fs::exists(notifications / "notification-old123"));

  // The first Show tries again.
  opens = true;
  table.create("m1", "", "桌面", [](desktop::session::HostEvent) { return true; });
  table.post("m1", note(1));
  // Polls for up to about ten seconds, as the preparation finishes on another thread; the lock is
  // released before the runtime runs again.
  for (int i = 0; i < 10000; ++i) {
    rt.run_until_idle();
    std::lock_guard lock(mu);
    if (!posted.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(posted.size(), 1u);
  // Delivering the event is what retries the opening; posting alone does not.
  table.show_native_notification(std::move(posted[0]));
  EXPECT_TRUE(table.notifier_ready());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->shown.size(), 1u);
  // The removal runs on the blocking pool and may end after the call that started it, so the test
  // waits up to about five seconds.
  for (int i = 0; i < 5000 && fs::exists(notifications / "notification-old123"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(fs::exists(notifications / "notification-old123"));
  EXPECT_TRUE(fs::exists(notifications / "notification-file1"));
  // `exists` follows the link, so this also fails if the link stayed but its target was deleted.
  EXPECT_TRUE(fs::exists(notifications / "notification-link1"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(fs::exists(notifications / "webview"));
}

}  // namespace
}  // namespace app::shell
