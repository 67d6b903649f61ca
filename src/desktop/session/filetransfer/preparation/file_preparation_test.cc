/*
 * Runs preparations on a test runtime against a table that only records its calls. The fixture
 * starts each one under the id "upload-1" and waits on its handle, and the tests then compare the
 * waiter's result with what the table was told: progress, stored manifest and sources, ends and
 * cancels. The registry's running count shows whether the admission was given back.
 */
#include "desktop/session/filetransfer/preparation/file_preparation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/testing/test_runtime.h"
#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"

namespace desktop::session::filetransfer {
namespace {

using base::testing::TestRuntime;
using testing::TempTree;

// The table's side of a preparation, recorded.
class RecordingTable final : public PreparationTable {
 public:
  void add_prepared_entry(const std::string& id, const pb::FileEntry& entry) override {
    // Progress arrives from a blocking-pool thread and the other calls from elsewhere, so each
    // override takes the lock.
    std::lock_guard lock(mu);
    progress.push_back(id + ":" + entry.name);
  }
  bool store_prepared_offer(const std::string& id, const FileManifest& manifest, FileSources s) override {
    std::lock_guard lock(mu);
    // Plays an offer whose record or lease is gone: nothing is kept and the preparation has to
    // report a cancellation.
    if (!offer_exists) return false;
    stored_id = id;
    stored_manifest = manifest;
    sources = std::move(s);
    return true;
  }
  void end_local_offer(const std::string& id, Status status) override {
    std::lock_guard lock(mu);
    ended.push_back(id + ":" + std::to_string(status.code) + ":" + status.message);
  }
  void cancel(const std::string& id) override {
    std::lock_guard lock(mu);
    cancelled.push_back(id);
  }

  std::mutex mu;
  bool offer_exists = true;
  std::vector<std::string> progress, ended, cancelled;
  std::string stored_id;
  std::optional<FileManifest> stored_manifest;
  FileSources sources;
};

// Counts its calls, so a test can prove that the provider was left alone, and can throw to play a
// provider that breaks instead of returning an error.
class CountingProvider final : public EntryProvider {
 public:
  base::Result<std::vector<PreparedEntry>, Status> prepare_entries(data::DataLease, const EntryCallback&) override {
    ++calls;
    if (fail_hard) throw std::runtime_error("broken provider");
    return std::vector<PreparedEntry>{};
  }
  int calls = 0;
  bool fail_hard = false;
};

struct Fixture {
  TestRuntime rt;
  std::shared_ptr<data::DataOperationRegistry> registry = data::DataOperationRegistry::create_for_testing();
  std::shared_ptr<RecordingTable> table = std::make_shared<RecordingTable>();
  data::DataLease lease;

  LocalOfferHandle start(PreparationSource source) {
    // `begin` is asked anew for each start, so its admission or refusal reflects the registry at
    // that moment.
    return start_file_preparation(rt.executor(), std::move(source), "upload-1", registry->begin(), table, lease);
  }
  PreparationResult wait(LocalOfferHandle handle) {
    auto r = rt.run(LocalOfferHandle::wait(std::move(handle)), TestRuntime::Time::frozen);
    EXPECT_TRUE(r);
    // The outer value tells whether the run gave an answer at all; the inner one is the
    // preparation's result.
    return std::move(*r);
  }
};

TEST(FilePreparation, StoresTheManifestAndSourcesAndGivesTheOffer) {
  TempTree tree;
  tree.file("D/a", "aa");
  tree.file("D/b", "bbb");
  Fixture f;
  auto result = f.wait(f.start(ChosenPaths{{tree.path("D")}}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->transfer_id, "upload-1");
  // D, a and b make 3 entries, and 2 + 3 = 5 bytes.
  EXPECT_EQ(result->entry_count, 3u);
  EXPECT_EQ(result->total_size_bytes, 5u);
  EXPECT_EQ(result->destination_directory, "");
  EXPECT_EQ(f.table->progress, (std::vector<std::string>{"upload-1:D", "upload-1:a", "upload-1:b"}));
  ASSERT_TRUE(f.table->stored_manifest);
  EXPECT_EQ(f.table->stored_manifest->offer(), *result);
  ASSERT_EQ(f.table->sources.size(), 2u);
  // The directory has no source, hence two sources for three entries. b is the third entry
  // reported and is found under id "3".
  EXPECT_EQ(f.table->sources.at("3")->read_at(0, 3)->as_string_view(), "bbb");
  EXPECT_TRUE(f.table->ended.empty());
  EXPECT_TRUE(f.table->cancelled.empty());  // the released handle was disarmed
  EXPECT_EQ(f.registry->running(), 0u);
}

TEST(FilePreparation, FailuresEndTheOfferAndCancelOnRelease) {
  TempTree tree;
  const std::string file = tree.file("x/f", "1");
  tree.file("y/f", "2");
  struct Case {
    const char* what;
    // A function and not a value, because a preparation consumes its source, and because any file
    // the source opens must come after the descriptors are counted.
    std::function<PreparationSource()> source;
    bool offer_exists;
    std::int32_t code;
    std::string message;
  };
  // In the second case x/f and y/f would both become top-level entries named f. In the third the
  // walk succeeds and only the store answers false. In the fourth the exception is caught in the
  // job and turned into code 13.
  const std::vector<Case> cases = {
      {"empty choice", [] { return ChosenPaths{}; }, true, 3, "the offer has no identity or entries"},
      {"two files of one name", [&] { return ChosenPaths{{file, tree.path("y/f")}}; }, true, 3,
       "an entry has an invalid id, parent, name or type"},
      {"offer gone before the store", [&] { return ChosenPaths{{file}}; }, false, 1,
       "file preparation was cancelled"},
      {"broken provider",
       [] {
         auto p = std::make_shared<CountingProvider>();
         p->fail_hard = true;
         return p;
       },
       true, 13, "file preparation failed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.table->offer_exists = c.offer_exists;
    const std::size_t before = testing::open_descriptors();
    auto result = f.wait(f.start(c.source()));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code, c.code) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    // The table is told once, with the same code and message as the waiter.
    EXPECT_EQ(f.table->ended, (std::vector<std::string>{"upload-1:" + std::to_string(c.code) + ":" + c.message}))
        << c.what;
    // The waiter took the result, so the task does not cancel. The single cancel comes from the
    // handle, which a failure leaves armed.
    EXPECT_EQ(f.table->cancelled, std::vector<std::string>{"upload-1"}) << c.what;
    // Counted again after the end: sources opened for an offer that was then refused must have
    // been closed.
    EXPECT_EQ(testing::open_descriptors(), before) << c.what;
    EXPECT_EQ(f.registry->running(), 0u);
  }
}

TEST(FilePreparation, MaintenanceTouchesNoFile) {
  Fixture f;
  auto provider = std::make_shared<CountingProvider>();
  std::optional<data::MaintenanceHold> hold;
  // The hold is moved out into `hold` so that it outlasts the coroutine and `begin` is still
  // refused below. Registry and slot are passed as parameters, since a coroutine's frame keeps
  // those but not a lambda's captures.
  f.rt.run([](auto registry, auto& slot) -> base::Task<void> { slot.emplace(co_await registry->drain()); }(
               f.registry, hold),
           TestRuntime::Time::frozen);
  ASSERT_TRUE(hold);
  auto handle = start_file_preparation(f.rt.executor(), provider, "upload-1", f.registry->begin(), f.table, f.lease);
  auto result = f.wait(std::move(handle));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 14);
  EXPECT_EQ(result.error().message, "the desktop is exiting for maintenance");
  // The refusal is met before the job is started, so the provider is never asked.
  EXPECT_EQ(provider->calls, 0);
  EXPECT_TRUE(f.table->progress.empty());
  EXPECT_EQ(f.table->ended, std::vector<std::string>{"upload-1:14:the desktop is exiting for maintenance"});
}

TEST(FilePreparation, AReleasedHandleCancelsAndAGivenListNeedsNoWalk) {
  Fixture f;
  {
    // The handle goes before the runtime has run the detached task, so the first cancel is the
    // handle's own.
    auto handle = f.start(PreparedEntries{});
    (void)handle;
  }
  EXPECT_EQ(f.table->cancelled, std::vector<std::string>{"upload-1"});
  // The detached task's result finds no handle and cancels the transfer too.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The guard is released after the task's last step, so a count of zero means that its cancel has
  // been recorded. The limit keeps a stuck task from hanging the test.
  while (f.registry->running() > 0 && std::chrono::steady_clock::now() < limit) {
    f.rt.context().run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.table->cancelled, (std::vector<std::string>{"upload-1", "upload-1"}));

  // A preparation that ends without a result.
  auto [sender, receiver] = base::reply_channel<PreparationResult>();
  // No preparation stands behind this handle. Dropping the sender unsent closes the channel, which
  // the wait reports as code 14 instead of waiting on.
  LocalOfferHandle orphan(std::move(receiver), "upload-2", f.table);
  { auto gone = std::move(sender); }
  auto ended = f.wait(std::move(orphan));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, 14);
  EXPECT_EQ(ended.error().message, "file preparation ended");
}

TEST(FilePreparation, ClipboardReportCarriesTheSequence) {
  TempTree tree;
  Fixture f;
  auto [tx, rx] = base::unbounded<ClipboardPreparation>();
  f.rt.run(report_clipboard_preparation(f.start(ChosenPaths{{tree.file("c", "c")}}), 41, tx),
           TestRuntime::Time::frozen);
  // The report was posted before the run returned, so it can be taken without waiting.
  auto report = rx.try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sequence, 41u);
  ASSERT_TRUE(report->result);
  EXPECT_EQ(report->result->entry_count, 1u);
}

}  // namespace
}  // namespace desktop::session::filetransfer
