/*
 * Drives run_clipboard_read_job against a scripted clipboard and checks the reply together with
 * the shared state it leaves. The read() helper runs the job on the calling thread and then
 * fetches the reply through a short-lived io_context. Hooks that fire during the snapshot or the
 * read move the counter at an exact point of the job, so the tests need no second thread.
 */
#include "app/shell/clipboard_read_job.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "base/task.h"

namespace app::shell {
namespace {

// A clipboard the test scripts: its counter and owner, and what happens
// while a snapshot is taken or read.
class ScriptedClipboard final : public NativeClipboard {
 public:
  // Failed attempts are counted too, so the two counters match only while no set-up has failed.
  bool initialise() override {
    ++initialised;
    return can_initialise;
  }
  void uninitialise() override { ++uninitialised; }
  std::uint64_t sequence() override { return counter; }
  std::uint64_t owner() override { return current_owner; }
  base::Result<std::unique_ptr<ClipboardSnapshot>, std::string> snapshot() override {
    // Runs after the job's first look at the counter and before its second, so a change made here
    // is noticed by the second.
    if (during_snapshot) during_snapshot();
    if (snapshot_error) return base::make_unexpected(*snapshot_error);
    return std::unique_ptr<ClipboardSnapshot>(std::make_unique<Snapshot>(this));
  }

  bool can_initialise = true;
  int initialised = 0;
  int uninitialised = 0;
  // Counter 8 and owner 100 make a readable clipboard. The state's own_window starts at 0, so a
  // test must set it to 100 for the bridge to count as owner.
  std::uint64_t counter = 8;
  std::uint64_t current_owner = 100;
  std::optional<std::string> snapshot_error;
  std::function<void()> during_snapshot;
  std::function<void()> during_read;

 private:
  struct Snapshot final : ClipboardSnapshot {
    explicit Snapshot(ScriptedClipboard* c) : c(c) {}
    base::Result<base::Bytes, std::string> read(const ClipboardReadRequest& r) override {
      // By now the job has made its second counter check, so moving the counter here no longer
      // turns the result into Changed.
      if (c->during_read) c->during_read();
      if (r.format == "missing") return base::make_unexpected(std::string("format not offered"));
      return base::Bytes::copy_from(std::string_view("hello"));
    }
    // Not owned: the clipboard has to outlive the snapshot, which the job drops before it returns.
    ScriptedClipboard* c;
  };
};

ClipboardReadResult read(ScriptedClipboard& clipboard, ClipboardSharedState& state, std::uint64_t sequence,
                         std::string format = "text/plain") {
  auto [tx, rx] = base::reply_channel<ClipboardReadResult>();
  run_clipboard_read_job(clipboard, state, sequence, {format}, std::move(tx));
  // The job has replied by now; take the value without a runtime.
  std::optional<ClipboardReadResult> got;
  // `out` refers to `got`, which outlives io.run(), where the coroutine finishes.
  auto task = [](base::ReplyReceiver<ClipboardReadResult> r,
                 std::optional<ClipboardReadResult>& out) -> base::Task<void> {
    auto v = co_await r.recv();
    if (v) out = std::move(*v);
  };
  boost::asio::io_context io;
  base::spawn_detached(io.get_executor(), task(std::move(rx), got));
  io.run();
  EXPECT_TRUE(got);
  // The fallback avoids dereferencing an empty optional; the expectation above has already failed
  // the test in that case.
  return got ? std::move(*got) : ClipboardReadResult{clipboard_read::Unavailable{}};
}

bool is_data(const ClipboardReadResult& r) { return std::holds_alternative<clipboard_read::Data>(r); }
bool is_changed(const ClipboardReadResult& r) { return std::holds_alternative<clipboard_read::Changed>(r); }

TEST(ClipboardReadJob, ReadsOnlyTheAnnouncedContent) {
  ScriptedClipboard clipboard;
  ClipboardSharedState state;
  const auto same = read(clipboard, state, 8);
  ASSERT_TRUE(is_data(same));
  EXPECT_EQ(std::get<clipboard_read::Data>(same).bytes.size(), 5u);
  EXPECT_EQ(state.last_owner.load(), 100u);
  EXPECT_FALSE(state.reading.load());

  // No own advance is recorded yet, so 7 against counter 8 is refused. The refusal comes before
  // last_owner is stored, which stays 100.
  EXPECT_TRUE(is_changed(read(clipboard, state, 7)));

  // (7, 8) is our own advance: the content is unchanged while its owner is.
  state.own_change = std::pair{std::uint64_t{7}, std::uint64_t{8}};
  // Passes because the owner is still the 100 recorded by the first read.
  EXPECT_TRUE(is_data(read(clipboard, state, 7)));
  clipboard.current_owner = 200;
  EXPECT_TRUE(is_changed(read(clipboard, state, 7)));
  EXPECT_EQ(clipboard.initialised, clipboard.uninitialised);
}

TEST(ClipboardReadJob, AChangeWhileTakingTheSnapshotIsAChange) {
  ScriptedClipboard clipboard;
  ClipboardSharedState state;
  // Moves the counter from 8 to 9 between the job's two checks.
  clipboard.during_snapshot = [&] { ++clipboard.counter; };
  EXPECT_TRUE(is_changed(read(clipboard, state, 8)));
  EXPECT_FALSE(state.own_change);  // another owner moved it, not our window
}

TEST(ClipboardReadJob, OwnLateRenderingIsRecordedSoTheOldNumberStillReads) {
  ScriptedClipboard clipboard;
  ClipboardSharedState state;
  // Equal to the scripted owner, which is the condition for recording an advance.
  state.own_window = 100;  // the bridge's window owns the clipboard
  state.pending = 8;
  // Sets the counter to 9 after the second check, so the data is still delivered and the advance
  // is seen only at the end.
  clipboard.during_read = [&] { clipboard.counter = 9; };
  EXPECT_TRUE(is_data(read(clipboard, state, 8)));
  EXPECT_EQ(state.own_change, (std::pair<std::uint64_t, std::uint64_t>{8, 9}));
  // The waited-for value was 8, the counter before the advance, so it moves along to 9.
  EXPECT_EQ(state.pending, 9u);

  // Without the hook the counter rests at 9; the request for 8 now passes only through the
  // recorded pair (8, 9) and the unchanged owner 100.
  clipboard.during_read = nullptr;
  EXPECT_TRUE(is_data(read(clipboard, state, 8)));
}

TEST(ClipboardReadJob, UnreachableAndFailed) {
  ScriptedClipboard clipboard;
  ClipboardSharedState state;
  clipboard.can_initialise = false;
  EXPECT_TRUE(std::holds_alternative<clipboard_read::Unavailable>(read(clipboard, state, 8)));
  EXPECT_EQ(clipboard.uninitialised, 0);

  clipboard.can_initialise = true;
  // Set-up succeeds this time and the zero counter ends the read, so uninitialise() has to run,
  // giving the count of 1.
  clipboard.counter = 0;
  EXPECT_TRUE(std::holds_alternative<clipboard_read::Unavailable>(read(clipboard, state, 8)));
  EXPECT_EQ(clipboard.uninitialised, 1);

  clipboard.counter = 8;
  clipboard.snapshot_error = "the clipboard owner stopped";
  auto failed = read(clipboard, state, 8);
  ASSERT_TRUE(std::holds_alternative<clipboard_read::Failed>(failed));
  EXPECT_EQ(std::get<clipboard_read::Failed>(failed).error, "the clipboard owner stopped");
  // The flag is cleared on the failure path as well.
  EXPECT_FALSE(state.reading.load());

  clipboard.snapshot_error.reset();
  // Here the snapshot succeeds and the read of the format fails; the error reaches the same Failed
  // result.
  auto missing = read(clipboard, state, 8, "missing");
  ASSERT_TRUE(std::holds_alternative<clipboard_read::Failed>(missing));
  EXPECT_EQ(std::get<clipboard_read::Failed>(missing).error, "format not offered");

  // Nobody waits for the reply any more: it is dropped.
  auto [tx, rx] = base::reply_channel<ClipboardReadResult>();
  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above, so the test's only demand is that the job
  // returns normally.
  run_clipboard_read_job(clipboard, state, 8, {"text/plain"}, std::move(tx));
}

}  // namespace
}  // namespace app::shell
