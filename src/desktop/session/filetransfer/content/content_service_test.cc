/*
 * Plays the session's end of content channels against the real serve_content_channel: a test
 * registers an offer, opens a channel, has the client serve it, sends one request and collects the
 * pieces, the end and the closing code. File bytes come from ScriptedSource, whose reads a test
 * can shorten, empty, extend or hold at a known point. File ids are put into the offer's `chosen`
 * set directly in the table, without the control channel's request and answer. Serving runs as a
 * detached task, so counts that change after the last message are read only once settle() has let
 * that task go on.
 */
#include "desktop/session/filetransfer/content/content_service.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/blocking.h"
#include "base/race.h"
#include "base/testing/log_capture.h"
#include "desktop/session/data/store/format_store.h"
#include "desktop/session/filetransfer/offers/copied_files.h"
#include "desktop/session/filetransfer/preparation/prepared_entry.h"
#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"
#include "desktop/session/filetransfer/testing/transfer_session.h"

namespace desktop::session::filetransfer {
namespace {

using namespace std::chrono_literals;
using testing::file_entry;
using testing::TransferSession;
namespace ft = ::norla::proto::filetransfer;

// A file whose reads the test scripts.
struct ScriptedSource final : FileSource {
  std::vector<std::uint8_t> bytes;
  std::size_t max_piece = SIZE_MAX;  // a source may give fewer bytes than asked
  // An in-range read then succeeds without giving a byte, so a stream that simply asked again
  // would never advance.
  bool empty_reads = false;
  bool grows = false;  // the end check finds one more byte
  // Reads run on the blocking pool while the test's own thread releases them, so the flag and the
  // log of offsets need a lock.
  std::mutex mu;
  std::condition_variable cv;
  bool hold_after_first = false;  // later reads wait for `release`
  bool released = false;
  // A read is logged after its wait, so one that is still held does not appear here yet.
  std::vector<std::uint64_t> offsets;

  // A test that sets hold_after_first has to call this, or the waiting read keeps its pool thread.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  base::Result<base::Bytes, Status> read_at(std::uint64_t offset, std::size_t length) override {
    std::unique_lock lock(mu);
    // Offset 0 is let through, so the first piece reaches the reader before the stream stalls; the
    // wait gives up the mutex, which lets release() take it.
    if (hold_after_first && offset > 0) cv.wait(lock, [&] { return released; });
    offsets.push_back(offset);
    // The end check is a read of length 0 at the file's size. This branch has to come before the
    // range test and the normal read: for 10 bytes, 10 + 0 > 10 is false, and the read would give
    // an empty result, the sign of an unchanged file.
    if (offset == bytes.size() && length == 0 && grows) return base::Bytes::copy_from(std::span(bytes.data(), 1));
    // Ending exactly at the size is in range: the last byte of 262145 is read with 262144 + 1,
    // which is not greater.
    if (offset + length > bytes.size())
      return base::make_unexpected(data::new_status(data::Code::unavailable, "the file cannot be read"));
    if (empty_reads) return base::Bytes{};
    // With max_piece 3, a file of 10 bytes comes as 3, 3, 3 and 1, so the caller has to advance by
    // what it got and not by what it asked for.
    std::size_t n = std::min(length, max_piece);
    return base::Bytes::copy_from(std::span(bytes.data() + offset, n));
  }
};

// Without the i / 251 term the pattern would repeat every 256 bytes, and pieces of 262144 bytes
// would all look alike. With it, the byte at 262144 is 20 while the one at 0 is 0, so a lost or
// swapped piece shows in the comparison.
std::shared_ptr<ScriptedSource> source_of(std::size_t size) {
  auto s = std::make_shared<ScriptedSource>();
  s->bytes.resize(size);
  for (std::size_t i = 0; i < size; ++i) s->bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return s;
}

// Gives the 32 raw digest bytes, not hex text, so the result compares directly with a string built
// from the end's sha256.
std::string hex_sha(std::span<const std::uint8_t> b) {
  std::uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// What the session read on one content channel.
struct Answer {
  std::vector<std::size_t> pieces;
  std::vector<std::uint8_t> bytes;
  // Stays empty when the channel closes without an end, which is how an ended lease differs from a
  // refusal.
  std::optional<pb::FileContentEnd> end;
  transport::ErrorCode closed{};
};

// Holds both ends of the connection: the agent opens and reads, and the client accepts one channel
// for each call of serve_next, so a test decides when serving starts.
struct ContentSession : TransferSession {
  // Opens a content channel, lets the client serve it, sends `request`.
  transport::Channel open(const pb::FileContentRequest& request) {
    auto opened = pair.agent->open_channel(ft::kContentChannelType);
    transport::Channel channel = std::move(*opened);
    pair.run(serve_next());
    EXPECT_TRUE(pair.run(transport::send_message(channel.sender(), request)).has_value());
    return channel;
  }
  // The serving is detached, not awaited: it waits for a request that open() sends only after this
  // returns.
  base::Task<void> serve_next() {
    auto incoming = co_await pair.client_events.incoming.recv();
    base::spawn_detached(pair.rt.executor(), serve_content_channel(std::move(*incoming), table));
  }
  // A closed channel and a failed receive leave the loop the same way; the closing code, fetched
  // afterwards, tells them apart.
  Answer read(transport::Channel& channel) {
    Answer a;
    for (;;) {
      auto got = pair.run(transport::receive_decoded<pb::FileContent>(channel.receiver()));
      if (!got || !*got) break;
      if (auto* d = (*got)->data()) {
        a.pieces.push_back(d->size());
        a.bytes.insert(a.bytes.end(), d->begin(), d->end());
      } else if (auto* e = (*got)->end()) {
        a.end = *e;
      }
    }
    a.closed = pair.run(channel.sender().wait_ended());
    return a;
  }
  // The channel is dropped on return. Tests that look at the table before the session ends its
  // channel use open() and read() instead.
  Answer ask(const pb::FileContentRequest& request) {
    auto channel = open(request);
    return read(channel);
  }
};

// Passing false still sets the manifest choice, which is a different request from one that names
// nothing at all.
pb::FileContentRequest for_manifest(std::string transfer_id, bool manifest = true) {
  pb::FileContentRequest r;
  r.transfer_id = std::move(transfer_id);
  r.set_manifest(manifest);
  return r;
}
pb::FileContentRequest for_file(std::string transfer_id, std::string file_id) {
  pb::FileContentRequest r;
  r.transfer_id = std::move(transfer_id);
  r.set_file_id(std::move(file_id));
  return r;
}

TEST(ContentChannel, ServesTheManifestTheSameWayEveryTime) {
  ContentSession s;
  // In file_entry the second argument is 2 for a directory and 1 for a file, and the last one
  // names the parent directory.
  s.offer("upload-1", {file_entry("1", 2, 0), file_entry("2", 1, 300, "1")});
  auto first = s.ask(for_manifest("upload-1"));
  auto second = s.ask(for_manifest("upload-1"));
  ASSERT_TRUE(first.end);
  EXPECT_FALSE(first.end->error);
  EXPECT_EQ(std::string(first.end->sha256.begin(), first.end->sha256.end()), hex_sha(first.bytes));
  // The second channel starts again at the first byte; nothing of the first pass may carry over
  // into it.
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(first.closed, transport::ErrorCode::NoError);
  // The bytes verify as the offer's manifest.
  auto verifier = vft::ManifestVerifier::create(
      s.table->with_local_offers([](auto& m) { return m.at("upload-1").manifest->offer(); }), vft::kNoEntryLimit);
  // The verifier starts from the offer held in the table, takes the bytes before finish() and is
  // used up by it, so the digest from the end is checked last.
  ASSERT_TRUE(verifier->push(first.bytes).has_value());
  EXPECT_TRUE(std::move(*verifier).finish(first.end->sha256).has_value());
}

TEST(ContentChannel, RefusesWhatWasNotOffered) {
  struct Case {
    pb::FileContentRequest request;
    std::string message;
  };
  ContentSession s;
  // The file has a source and could be read, so the refusal below rests on the missing choice
  // alone.
  s.offer("upload-1", {file_entry("1", 1, 4)}, nullptr, {{"1", source_of(4)}});
  // A default LocalOffer has no manifest, which is the state of an offer still being prepared.
  LocalOffer preparing;
  s.table->insert_local_offer("upload-2", std::move(preparing));
  pb::FileContentRequest nothing;
  nothing.transfer_id = "upload-1";
  const std::vector<Case> cases{
      {for_manifest("upload-2"), "the manifest was not offered"},
      {for_manifest("nobody"), "the manifest was not offered"},
      {for_manifest("upload-1", false), "no file or manifest was requested"},
      {nothing, "no file or manifest was requested"},
      {for_file("upload-1", ""), "no file or manifest was requested"},
      {for_file("upload-1", "1"), "the file was not offered or not confirmed"},  // not chosen
      {for_file("nobody", "1"), "the file was not offered or not confirmed"},
  };
  // The cases share one session, so each refusal also has to leave it able to serve the next
  // request.
  for (const auto& c : cases) {
    auto a = s.ask(c.request);
    ASSERT_TRUE(a.end && a.end->error) << c.message;
    EXPECT_EQ(a.end->error->message, c.message);
    EXPECT_TRUE(a.end->sha256.empty());
    // A refusal is an orderly answer: the channel closes without an error code, and the reason is
    // in the end.
    EXPECT_EQ(a.closed, transport::ErrorCode::NoError);
  }
}

TEST(ContentChannel, StreamsAChosenFileAndCountsItOnceTheSessionEndsTheChannel) {
  ContentSession s;
  // One byte more than a piece may hold, so the stream has to cut it into 262144 and 1.
  auto source = source_of(262145);
  s.offer("upload-1", {file_entry("1", 2, 0), file_entry("2", 1, 262145, "1")}, nullptr, {{"2", source}});
  s.table->with_local_offers([](auto& m) { m.at("upload-1").chosen = {"1", "2"}; });
  auto channel = s.open(for_file("upload-1", "2"));
  auto a = s.read(channel);
  EXPECT_EQ(a.pieces, (std::vector<std::size_t>{262144, 1}));
  EXPECT_EQ(a.bytes, source->bytes);
  ASSERT_TRUE(a.end);
  EXPECT_FALSE(a.end->error);
  EXPECT_EQ(std::string(a.end->sha256.begin(), a.end->sha256.end()), hex_sha(source->bytes));
  EXPECT_EQ(source->offsets, (std::vector<std::uint64_t>{0, 262144, 262145}));  // the last checks the end
  EXPECT_EQ(s.progress_of("upload-1")->done_bytes, 262145u);
  // done_bytes is checked before this drop, completed_files only after it and after settle() has
  // let the serving task see the channel end.
  channel = {};  // the session ends the channel
  s.settle();
  EXPECT_EQ(s.progress_of("upload-1")->completed_files, 1u);
}

TEST(ContentChannel, AFileThatMisbehavesEndsWithItsStatus) {
  struct Case {
    const char* what;
    void (*script)(ScriptedSource&);
    // 0 stands for an end without an error.
    std::int32_t code;
    std::string message;
    std::vector<std::size_t> pieces;
  };
  // Each file declares 10 bytes. The empty read fails at once, since bytes were still due. The
  // grown file fails only at the end check, after all 10 bytes went out, so a full count of
  // received bytes does not prove the file good; the end does.
  const std::vector<Case> cases{
      {"short reads", [](ScriptedSource& s) { s.max_piece = 3; }, 0, "", {3, 3, 3, 1}},
      // More pieces than one read job takes: the stream goes on in order.
      {"one byte a read", [](ScriptedSource& s) { s.max_piece = 1; }, 0, "", std::vector<std::size_t>(10, 1)},
      {"empty reads", [](ScriptedSource& s) { s.empty_reads = true; }, 10, "the file changed since it was offered", {}},
      {"grown", [](ScriptedSource& s) { s.grows = true; }, 15, "the file exceeds its declared length", {10}},
  };
  for (const auto& c : cases) {
    // A fresh session for each case, because the offer id and its progress counters are used
    // again.
    ContentSession s;
    auto source = source_of(10);
    // Scripted before the offer exists, so no read can run with half the settings.
    c.script(*source);
    s.offer("upload-1", {file_entry("1", 1, 10)}, nullptr, {{"1", source}});
    s.table->with_local_offers([](auto& m) { m.at("upload-1").chosen = {"1"}; });
    auto channel = s.open(for_file("upload-1", "1"));
    auto a = s.read(channel);
    EXPECT_EQ(a.pieces, c.pieces) << c.what;
    ASSERT_TRUE(a.end) << c.what;
    EXPECT_EQ(a.end->error ? a.end->error->code : 0, c.code) << c.what;
    EXPECT_EQ(a.end->error ? a.end->error->message : "", c.message) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(std::string(a.end->sha256.begin(), a.end->sha256.end()), hex_sha(source->bytes)) << c.what;
    }
    channel = {};
    s.settle();
    EXPECT_EQ(s.progress_of("upload-1")->completed_files, c.code == 0 ? 1u : 0u) << c.what;
  }
}

TEST(ContentChannel, AnEndedOfferClosesTheStreamWithCode2) {
  ContentSession s;
  auto source = source_of(1 << 20);
  // The file makes four pieces of 262144; the first passes and the next read waits, which places
  // the cancel in the middle of the stream.
  source->hold_after_first = true;
  s.offer("upload-1", {file_entry("1", 1, 1 << 20)}, nullptr, {{"1", source}});
  s.table->with_local_offers([](auto& m) { m.at("upload-1").chosen = {"1"}; });
  auto channel = s.open(for_file("upload-1", "1"));
  auto first = s.pair.run(transport::receive_decoded<pb::FileContent>(channel.receiver()));
  ASSERT_TRUE(first && *first && (*first)->has_data());
  // Cancelled while the read is still held. Releasing first could let the stream reach its end
  // before the lease does.
  EXPECT_TRUE(s.table->cancel("upload-1"));
  source->release();
  auto rest = s.read(channel);
  // No end is sent at all, so the reader cannot take the pieces it has for a whole file.
  EXPECT_FALSE(rest.end);
  EXPECT_EQ(rest.closed, transport::ErrorCode::Cancelled);
  EXPECT_EQ(s.progress_of("upload-1")->completed_files, 0u);
}

TEST(ContentChannel, ASessionThatLeavesMidwayStopsTheStream) {
  ContentSession s;
  auto source = source_of(1 << 20);
  source->hold_after_first = true;
  s.offer("upload-1", {file_entry("1", 1, 1 << 20)}, nullptr, {{"1", source}});
  s.table->with_local_offers([](auto& m) { m.at("upload-1").chosen = {"1"}; });
  auto channel = s.open(for_file("upload-1", "1"));
  auto first = s.pair.run(transport::receive_decoded<pb::FileContent>(channel.receiver()));
  ASSERT_TRUE(first && *first && (*first)->has_data());
  // The session leaves while a read is held, and settle() lets that be noticed before the read
  // returns with data nobody wants.
  channel = {};
  s.settle();
  source->release();
  s.settle();
  auto p = s.progress_of("upload-1");
  EXPECT_EQ(p->completed_files, 0u);
  // Only an upper bound: the stop has to come before the whole file is counted, and the exact
  // number of pieces is left open.
  EXPECT_LT(p->done_bytes, 1u << 20);
  // A reader that leaves ends its stream but not the offer, so the phase neither fails nor
  // completes.
  EXPECT_EQ(p->phase, "transferring");
}

TEST(ContentChannel, ASessionThatWithholdsCreditHoldsNoPoolThreadAndHasItsChannelsCapped) {
  ContentSession s;
  auto source = source_of(4 << 20);
  s.offer("upload-1", {file_entry("1", 1, 4 << 20)}, nullptr, {{"1", source}});
  s.table->with_local_offers([](auto& m) { m.at("upload-1").chosen = {"1"}; });
  // Readers that never give credit back: each stream stops at its credit,
  // one piece read ahead, and no pool thread waits with it.
  std::vector<transport::Channel> readers;
  for (int i = 0; i < 16; ++i) readers.push_back(s.open(for_file("upload-1", "1")));
  std::atomic<bool> ran{false};
  // A probe on the same pool: it would stay queued if the sixteen stalled streams held every
  // thread.
  base::blocking_pool_of(s.pair.rt.executor()).submit([&ran] { ran = true; });
  // The pool runs in real time, outside the runtime's virtual clock, so this polls for up to 100
  // times 10 ms, one second.
  for (int i = 0; i < 100 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran);
  {
    std::lock_guard lock(source->mu);
    // At most 8 reads a stream, 128 in all. Reading the file to its end takes 16 pieces and the
    // end check, so sixteen full streams would make 272.
    EXPECT_LE(source->offsets.size(), readers.size() * 8);
  }
  // Once the session holds as many channels as it may, the next is refused.
  std::vector<TransferTable::ContentChannelSlot> held;
  while (auto slot = s.table->take_content_channel()) held.push_back(std::move(*slot));
  // The loop takes the slots that are still free; those of the open readers are not among them.
  EXPECT_LE(held.size(), TransferTable::kMaxContentChannels);
  base::testing::LogCapture log;
  auto opened = s.pair.agent->open_channel(ft::kContentChannelType);
  s.pair.run(s.serve_next());
  s.settle();
  EXPECT_EQ(log.count("a content channel is refused: the session reads too many at once"), 1u);
  // The refused channel was dropped by the client, so the request can no longer be sent on it.
  EXPECT_FALSE(s.pair.run(transport::send_message(opened->sender(), for_file("upload-1", "1"))));
  // Destroying a slot gives it back to the table.
  held.pop_back();
  readers.push_back(s.open(for_file("upload-1", "1")));
  s.settle();
  EXPECT_EQ(log.count("a content channel is refused: the session reads too many at once"), 1u)
      << "a slot given back takes the next reader";
}

// A session that opens 1,000 content channels and never gives credit back
// pins neither the runtime nor its blocking pool: another session's walk of
// copied files and a format store still finish within a second.
TEST(ContentChannel, AThousandWithheldChannelsLeaveOtherSessionsTheirPool) {
  ContentSession s;
  auto source = source_of(4 << 20);
  s.offer("upload-1", {file_entry("1", 1, 4 << 20)}, nullptr, {{"1", source}});
  s.table->with_local_offers([](auto& m) { m.at("upload-1").chosen = {"1"}; });
  // In frozen time: the held streams would end at their 30-second limits.
  auto now = [&](auto task) { return s.pair.rt.run(std::move(task), base::testing::TestRuntime::Time::frozen); };
  std::vector<transport::Channel> readers;
  for (int i = 0; i < 1000; ++i) {
    auto opened = s.pair.agent->open_channel(ft::kContentChannelType);
    if (!opened) {
      // The connection carries a bounded number of channels: those refused
      // here leave it once their close is through.
      s.pair.rt.run_until_idle();
      opened = s.pair.agent->open_channel(ft::kContentChannelType);
    }
    ASSERT_TRUE(opened) << i;
    // Each channel is accepted or refused before the next one opens, so they do not pile up
    // unhandled.
    now(s.serve_next());
    (void)now(transport::send_message(opened->sender(), for_file("upload-1", "1")));
    // Held, as many as the session may hold; the rest let go.
    if (readers.size() < TransferTable::kMaxContentChannels) readers.push_back(std::move(*opened));
  }
  s.pair.rt.run_until_idle();

  testing::TempTree tree;
  // The second table stands for another session; it shares the runtime, and with it the blocking
  // pool the held streams might use up.
  auto other = TransferTable::create(s.pair.rt.executor(), s.pair.client, s.table->control(),
                                     TransferProgress("g2", s.pair.rt.clock()));
  data::DataLease copy;
  // Measured in real time, since the runtime's clock is frozen and would show no delay.
  const auto started = std::chrono::steady_clock::now();
  auto walked =
      now(table_copy_offers(other)->offer_copied_files({tree.file("d/a.txt", "aa"), tree.file("b.txt", "bbb")}, copy));
  ASSERT_TRUE(walked && walked->has_value());
  // Two files were named, and the folder d that holds one of them is not an entry of its own.
  EXPECT_EQ((**walked)->announced().entry_count, 2u);
  // Building the format is a pool job, so it finishes only if a pool thread is free.
  auto stored = now([]() -> base::Task<bool> {
    auto made = co_await base::spawn_blocking(
        [] { return data::StoredFormat::from_bytes(std::vector<std::uint8_t>(1 << 20, 7)); });
    co_return made.has_value() && (*made)->length() == (1u << 20);
  }());
  EXPECT_TRUE(stored && *stored);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ContentChannel, ASilentSessionIsDroppedAfterThirtySeconds) {
  ContentSession s;
  auto opened = s.pair.agent->open_channel(ft::kContentChannelType);
  transport::Channel channel = std::move(*opened);
  s.pair.run(s.serve_next());
  auto a = s.read(channel);  // the run moves virtual time to the deadline
  // No request was ever sent, so there is nothing to answer: the channel ends without even an
  // error end.
  EXPECT_FALSE(a.end);
  EXPECT_TRUE(a.pieces.empty());
}

}  // namespace
}  // namespace desktop::session::filetransfer
