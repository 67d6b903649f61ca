/*
 * Tests the bridge over a real `NativeClipboard` whose selection is a fake, so that local copies
 * and slow reads can be staged. Native work reports its events into a queue, and the tests hand
 * them to the bridge one at a time, as the event loop would. Until an event is pumped the bridge
 * does not know of it, so the order of pumps and bridge calls is part of each case. One test at
 * the end runs without a native clipboard.
 */
#include "app/clipboard/clipboard_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "app/testing/temp_dir.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "desktop/native/drag_source/testing/sample_files.h"
#include "desktop/native/remote_files/file_road.h"
#include "platform/fuse/testing/fake_file_mount.h"
#include "platform/x11data/testing/fake_selection_clipboard.h"

namespace app::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::x11data::ReadError;
using platform::x11data::testing::FakeSelectionClipboard;

// A session's content: bytes per media type.
class MapSource final : public data::DataSource {
 public:
  explicit MapSource(std::map<std::string, std::string> content) : content_(std::move(content)) {}
  // A type that is not in the map fails with `not_found`; other reads return the stored bytes,
  // without waiting.
  base::Task<data::FormatRead> read(std::string mime_type) override {
    auto it = content_.find(mime_type);
    if (it == content_.end()) co_return base::make_unexpected(data::new_status(data::Code::not_found, "format not offered"));
    auto s = data::StoredFormat::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size()));
    co_return *s;
  }

 private:
  std::map<std::string, std::string> content_;
};

// Carries events from whichever thread runs the sink to the test's thread, in order of arrival;
// the lock covers both ends.
class Events {
 public:
  ClipboardEventSink sink() {
    // The sink keeps a plain pointer to this object, which must therefore outlive the clipboard
    // that calls it.
    return [this](ClipboardEvent e) {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::optional<ClipboardEvent> next() {
    std::unique_lock lock(mu_);
    // The condition also covers an event queued before the wait began. After 5 s the result is
    // empty, so a missing event fails the test instead of hanging it.
    if (!cv_.wait_for(lock, 5s, [&] { return !q_.empty(); })) return std::nullopt;
    auto e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ClipboardEvent> q_;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    native_ = std::make_shared<NativeClipboard>(selection_, rt_.executor(), events_.sink(), files_);
    bridge_.emplace(native_);
  }
  // Lets the bridge see the next native event, as the application does.
  ClipboardEvent pump() {
    auto e = events_.next();
    EXPECT_TRUE(e.has_value());
    // The check above has already failed the test; returning an event lets the caller go on to its
    // own assertions without reading an empty optional.
    if (!e) return clipboard_event::Failed{};
    // The bridge handles the event before the test looks at it, so what follows a `pump` sees the
    // updated state.
    bridge_->finish_native_operation(*e);
    return *e;
  }
  // A session copies: its offer arrives and then its content.
  data::DataLease session_copies(const std::string& session, std::map<std::string, std::string> content) {
    data::DataLease lease;
    // Notes the present number, as for an offer that arrives with no local copy made since.
    bridge_->route_session_offer(session, lease, selection_->sequence());
    std::vector<std::string> types;
    // The types are listed before the map is moved into the source below, which leaves it without
    // usable content.
    for (auto& [t, b] : content) types.push_back(t);
    bridge_->handle_session_event(session, {types, std::make_shared<MapSource>(std::move(content))}, lease);
    return lease;
  }
  // The local clipboard offered to `session`, waiting out a snapshot.
  std::optional<LocalOffer> offer(const std::string& session) {
    if (auto o = bridge_->offer_local_formats(session)) return o;
    if (selection_->sequence() == 0 || native_->owner_session(selection_->sequence())) return std::nullopt;
    auto e = pump();
    if (!std::holds_alternative<clipboard_event::SnapshotReady>(e)) return std::nullopt;
    return bridge_->offer_local_formats(session);
  }
  std::string read(const ClipboardContent& content, const std::string& type, data::Status* failure = nullptr) {
    auto r = rt_.block_on(content.source->read(type));
    EXPECT_TRUE(r.has_value());
    // Two results are nested: the outer one is that of running the task, the inner one that of the
    // read. A failed read becomes text, so a comparison with the expected content shows the
    // reason.
    if (!*r) {
      if (failure) *failure = r->error();
      return "<failed " + std::to_string(r->error().code) + " " + r->error().message + ">";
    }
    auto view = data::StoredFormat::map(**r);
    return std::string(reinterpret_cast<const char*>(view->bytes().data()), view->bytes().size());
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlasts everything
  // that runs tasks on it.
  base::Runtime rt_{base::Runtime::Options{.workers = 2}};
  app::testing::TempDir home_;
  platform::fuse::testing::FakeMounts mounts_;
  // Built from the runtime, the temporary directory and the mounts, which must stay declared above
  // it.
  std::shared_ptr<desktop::native::RemoteFileRoad> files_ = desktop::native::RemoteFileRoad::start(
      rt_.executor(), {(home_.path() / "files").string(), (home_.path() / "cache").string()}, mounts_.mounter());
  std::shared_ptr<FakeSelectionClipboard> selection_ = std::make_shared<FakeSelectionClipboard>();
  // Declared before `native_`, whose sink points into it.
  Events events_;
  std::shared_ptr<NativeClipboard> native_;
  std::optional<ClipboardBridge> bridge_;
};

// A copy made while the snapshot of the one before is still being read is
// snapshotted and offered in its turn: the older answer, come too late,
// neither stands for it nor holds its snapshot back.
TEST_F(BridgeTest, ACopyMadeWhileAnOlderSnapshotIsReadIsStillOffered) {
  bridge_->set_session_access("A", true, true);
  // Target reads now stall until released, which keeps the first snapshot unfinished while the
  // second copy is made.
  selection_->hold_target_reads();
  selection_->external_copy({{"UTF8_STRING", "older"}});
  ASSERT_TRUE(std::holds_alternative<clipboard_event::Changed>(pump()));
  EXPECT_FALSE(bridge_->offer_local_formats("A"));  // its snapshot is being read
  const auto newer = selection_->external_copy({{"UTF8_STRING", "newer"}});
  ASSERT_TRUE(std::holds_alternative<clipboard_event::Changed>(pump()));
  // The second request comes while the older read is still held, the moment at which it could be
  // lost.
  EXPECT_FALSE(bridge_->offer_local_formats("A"));
  selection_->release_target_reads();
  // The next event must already be the newer copy's: an event for the older number would fail the
  // comparison below.
  auto ready = pump();
  ASSERT_TRUE(std::holds_alternative<clipboard_event::SnapshotReady>(ready)) << "the newer copy was never read";
  EXPECT_EQ(std::get<clipboard_event::SnapshotReady>(ready).sequence, newer);
  auto offered = bridge_->offer_local_formats("A");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->sequence, newer);
  EXPECT_EQ(read(offered->content, "text/plain"), "newer");
}

TEST_F(BridgeTest, FocusDecidesWhoseCopyIsPublishedAndNoSessionIsOfferedItsOwnContent) {
  bridge_->set_session_access("A", true, true);
  bridge_->set_session_access("B", true, true);
  bridge_->focus_session("A");
  // A's offer is accepted; focusing B before the content arrives ends it.
  data::DataLease early;
  // A is focused and may publish, so the lease is still active here; the next focus change is what
  // ends it.
  bridge_->route_session_offer("A", early, selection_->sequence());
  bridge_->focus_session("B");
  EXPECT_FALSE(early.is_active());

  bridge_->focus_session("A");
  auto lease = session_copies("A", {{"text/plain", "from A"}});
  auto published = pump();
  ASSERT_TRUE(std::holds_alternative<clipboard_event::Published>(published));
  auto seq = std::get<clipboard_event::Published>(published).sequence;
  EXPECT_EQ(native_->owner_session(seq), "A");
  // Published content stays when the focus moves on.
  bridge_->focus_session("B");
  EXPECT_TRUE(lease.is_active());
  // B has the focus, but the clipboard holds A's own content, so A gets nothing although it may
  // receive.
  EXPECT_FALSE(bridge_->offer_local_formats("A"));
  // One call is enough, with no snapshot event to wait for, even though the content came from
  // another session.
  auto b = bridge_->offer_local_formats("B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->content.formats, (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(read(b->content, "text/plain"), "from A");
  // A local reader is served the native form through the session's source.
  auto held = selection_->held();
  ASSERT_TRUE(held);
  // The session named one type, while local programs see two: the native text target is added in
  // front of it.
  EXPECT_EQ(held->targets, (std::vector<std::string>{"UTF8_STRING", "text/plain"}));

  // Ending the session's lease takes its content off the clipboard.
  lease.cancel();
  // The cancel is made outside the bridge, yet it reaches the selection and comes back as an
  // ordinary change event.
  auto changed = pump();
  ASSERT_TRUE(std::holds_alternative<clipboard_event::Changed>(changed));
  EXPECT_FALSE(selection_->held());
}

TEST_F(BridgeTest, ASessionsCopiedFilesArePublishedWhenTheyFitLocalFiles) {
  bridge_->set_session_access("A", true, true);
  bridge_->focus_session("A");
  namespace fv1 = ::marquen::norla::filetransfer::v1;
  using desktop::native::testing::file_entry;
  // Folders nested deeper than local programs' paths take are refused.
  std::vector<fv1::FileEntry> deep;
  // Each folder's parent is the one before it, and the first has none. A name of 250 characters
  // fits common file systems, but ten in a row make a path of over 2,500.
  for (int i = 0; i < 10; ++i) {
    deep.push_back(file_entry(std::to_string(i), i ? std::to_string(i - 1) : "", std::string(250, 'd'),
                              fv1::FileEntryType::Directory, 0));
  }
  // The misfit goes first, so the second round also shows that a refused copy does not block the
  // next one.
  for (bool fits : {false, true}) {
    SCOPED_TRACE(fits);
    base::testing::LogCapture log;
    auto entries = fits ? desktop::native::testing::sample_files() : deep;
    fv1::FileTransferOffer offer;
    offer.transfer_id = "t";
    offer.entry_count = entries.size();
    // Must agree with the entries: the sample files hold 15 bytes together, while folders add
    // none.
    offer.total_size_bytes = fits ? 15 : 0;
    auto manifest = virtualdesktop::filetransfer::FileManifest::build(offer, entries, 100);
    ASSERT_TRUE(manifest);
    data::DataLease lease;
    bridge_->route_session_offer("A", lease, selection_->sequence());
    auto text = std::make_shared<MapSource>(std::map<std::string, std::string>{{"text/plain", "a.txt dir"}});
    // The files carry the same lease as the offer and the event; `handle_session_event` would
    // ignore an event whose lease differs from the accepted one.
    desktop::session::SessionOfferFiles files{*manifest, text, lease};
    bridge_->handle_session_event("A", {{"text/plain", "text/uri-list"}, text, false, files}, lease);
    auto e = pump();
    if (!fits) {
      EXPECT_TRUE(std::holds_alternative<clipboard_event::Failed>(e));
      // The failure event gives no reason, so the log line is what shows that the files' shape
      // caused it.
      EXPECT_EQ(log.count("the copied files do not fit local files"), 1u);
      EXPECT_FALSE(selection_->held());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<clipboard_event::Published>(e));
    auto held = selection_->held();
    ASSERT_TRUE(held);
    ASSERT_GE(held->targets.size(), 2u);
    // Only the last two targets are compared, as the text targets come before the file ones.
    EXPECT_EQ(std::vector<std::string>(held->targets.end() - 2, held->targets.end()),
              (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files"}));
  }
}

TEST(BridgeWithoutNativeClipboard, OffersNothingAndIgnoresContent) {
  auto bridge = start_clipboard_bridge(nullptr, {}, {});
  bridge.set_session_access("A", true, true);
  data::DataLease lease;
  // The number is not 0, so the offer passes the checks and the content below gets as far as the
  // missing clipboard.
  bridge.route_session_offer("A", lease, 1);
  // The source is null: without a native clipboard the content must be dropped before anything
  // reads from it.
  bridge.handle_session_event("A", {{"text/plain"}, nullptr}, lease);
  EXPECT_FALSE(bridge.offer_local_formats("A"));
}

}  // namespace
}  // namespace app::clipboard
