#include "app/clipboard/session_clipboards.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "base/runtime.h"
#include "platform/x11data/testing/fake_selection_clipboard.h"

namespace app::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::x11data::testing::FakeSelectionClipboard;
namespace sev = desktop::session::seamless_event;
namespace he = desktop::session::host_event;

class TextSource final : public data::DataSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  base::Task<data::FormatRead> read(std::string) override {
    co_return *data::StoredFormat::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()));
  }

 private:
  std::string text_;
};

// The event loop's side: native events are handed over as they come, and
// what goes to each session is recorded.
class SessionClipboardsTest : public ::testing::Test {
 protected:
  SessionClipboardsTest() {
    native_ = std::make_shared<NativeClipboard>(selection_, rt_.executor(), [this](ClipboardEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    });
    clipboards_.emplace(ClipboardBridge(native_),
                        SessionClipboards::Sessions{[this](const std::string& s) { return holding_ == s; },
                                                    [this](const std::string& s, desktop::session::HostEvent e) {
                                                      sent_.emplace_back(s, std::move(e));
                                                    },
                                                    [this] { ++resets_; }});
  }
  // Hands the next native event to the routing; false when none came.
  bool pump() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return !events_.empty(); })) return false;
    auto e = std::move(events_.front());
    events_.pop_front();
    lock.unlock();
    clipboards_->local_event(e);
    return true;
  }
  // The sessions offered the local clipboard, in order, with the formats.
  std::vector<std::string> offered() {
    std::vector<std::string> out;
    for (auto& [s, e] : sent_) {
      auto* local = std::get_if<he::LocalClipboard>(&e);
      if (!local) continue;
      std::string formats;
      for (auto& f : local->change.mime_types) formats += " " + f;
      out.push_back(s + formats);
    }
    return out;
  }

  base::Runtime rt_{base::Runtime::Options{.workers = 2}};
  std::shared_ptr<FakeSelectionClipboard> selection_ = std::make_shared<FakeSelectionClipboard>();
  std::shared_ptr<NativeClipboard> native_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ClipboardEvent> events_;
  std::string holding_;
  std::vector<std::pair<std::string, desktop::session::HostEvent>> sent_;
  int resets_ = 0;
  std::optional<SessionClipboards> clipboards_;
};

TEST_F(SessionClipboardsTest, ALocalCopyGoesToTheFocusedSessionThatMayReceiveIt) {
  clipboards_->session_access("A", true, true);
  clipboards_->session_access("B", true, true);
  clipboards_->session_access("reader-only", true, false);
  clipboards_->session_focus("A", true);

  selection_->external_copy({{"UTF8_STRING", "local"}});
  ASSERT_TRUE(pump());  // changed: a snapshot is taken
  ASSERT_TRUE(pump());  // the snapshot is ready: offered to A only
  EXPECT_EQ(offered(), std::vector<std::string>{"A text/plain"});

  // Focus alone offers nothing new to a session that has this content, and
  // never to one that may not receive it or holds its clipboard.
  clipboards_->offer_local("A");
  clipboards_->session_focus("reader-only", true);
  clipboards_->offer_local("reader-only");
  holding_ = "B";
  clipboards_->session_focus("B", true);
  clipboards_->offer_local("B");
  EXPECT_EQ(offered(), std::vector<std::string>{"A text/plain"});
  holding_.clear();
  clipboards_->offer_local("B");
  EXPECT_EQ(offered(), (std::vector<std::string>{"A text/plain", "B text/plain"}));
  // Another program's copy reset every session's slot, once.
  EXPECT_EQ(resets_, 1);
}

TEST_F(SessionClipboardsTest, ARejoinedSessionIsOfferedTheClipboardAgainAndAnEndedOneLosesTheFocus) {
  clipboards_->session_access("A", true, true);
  clipboards_->session_focus("A", true);
  selection_->external_copy({{"UTF8_STRING", "local"}});
  ASSERT_TRUE(pump());
  ASSERT_TRUE(pump());
  ASSERT_EQ(offered().size(), 1u);
  // The session reports its state afresh: it knows nothing of the earlier offer.
  clipboards_->session_reset("A");
  clipboards_->session_access("A", true, true);
  EXPECT_EQ(offered(), (std::vector<std::string>{"A text/plain", "A text/plain"}));
  clipboards_->session_ended("A");
  selection_->external_copy({{"UTF8_STRING", "later"}});
  ASSERT_TRUE(pump());  // changed: with nobody focused, no snapshot is asked for
  EXPECT_EQ(offered().size(), 2u);
}

TEST_F(SessionClipboardsTest, ASessionsOfferIsPublishedLocallyAndEndsWithTheSession) {
  clipboards_->session_access("A", true, true);
  clipboards_->session_focus("A", true);
  selection_->external_copy({{"UTF8_STRING", "before"}});
  ASSERT_TRUE(pump());
  ASSERT_TRUE(pump());

  data::DataLease lease;
  clipboards_->session_event("A", sev::ClipboardOfferEvent{{lease, 9}});
  clipboards_->session_event(
      "A", sev::ClipboardEvent{{{lease, 9}, {"text/plain"}, std::make_shared<TextSource>("from A")}});
  ASSERT_TRUE(pump());  // published
  auto held = selection_->held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->targets, (std::vector<std::string>{"UTF8_STRING", "text/plain"}));
  EXPECT_TRUE(lease.is_active());

  clipboards_->session_ended("A");
  EXPECT_FALSE(lease.is_active());
}

}  // namespace
}  // namespace app::clipboard
