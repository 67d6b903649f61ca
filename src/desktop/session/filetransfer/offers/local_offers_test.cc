/*
 * Checks how local copies, drags and drops become offers of a transfer table and how those offers
 * end. Each case that needs a table drives a `TransferSession`: an offer is started, its handle is
 * waited on or dropped, `settle` lets the detached work finish, and `next` shows what the session
 * was sent. The drag cases also keep a `DragTable`, whose entry goes from pending files to a
 * stored offer. Ids are handed out in order within one session, so an expected "upload-4" also
 * proves that the requests before it started nothing.
 */
#include "desktop/session/filetransfer/offers/local_offers.h"

#include <gtest/gtest.h>

#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"
#include "desktop/session/filetransfer/testing/transfer_session.h"

namespace desktop::session::filetransfer {
namespace {

using testing::CompletionLog;
using testing::file_entry;
using testing::TransferSession;

// Stands where an entry only needs a non-null source. It gives empty bytes for any range, even for
// an entry that declares a size of 7.
struct NoRead final : FileSource {
  base::Result<base::Bytes, Status> read_at(std::uint64_t, std::size_t) override { return base::Bytes{}; }
};

// Entry 1 has type 2 and needs no source. Entry 2 has type 1, a regular file of 7 bytes, and is
// refused without one. The totals are therefore 2 entries, 0 + 7 = 7 bytes and 1 file.
std::vector<PreparedEntry> prepared() {
  return {{file_entry("1", 2, 0), nullptr}, {file_entry("2", 1, 7, "1"), std::make_shared<NoRead>()}};
}

TEST(LocalOffers, PreparedFilesAreReadyAtOnce) {
  TransferSession s;
  auto offer = offer_prepared_files(*s.table, prepared(), nullptr);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->transfer_id, "upload-1");
  EXPECT_EQ(offer->entry_count, 2u);
  EXPECT_EQ(offer->total_size_bytes, 7u);
  auto p = s.progress_of("upload-1");
  EXPECT_EQ(p->phase, "waiting");
  // One file against two entries: the progress counts only the regular file, while `entry_count`
  // above counts both.
  EXPECT_EQ(p->total_files, 1u);
  auto again = s.table->lookup_local_offer_entries("upload-1");
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].source, nullptr);
  EXPECT_NE((*again)[1].source, nullptr);

  // A regular file without a source is refused and nothing is registered.
  auto bad = offer_prepared_files(*s.table, {{file_entry("1", 1, 3), nullptr}}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 3);
  EXPECT_EQ(bad.error().message, "a regular file has no data source");

  data::DataLease ended;
  ended.cancel();
  EXPECT_FALSE(prepare_copy_offer(ended, prepared(), *s.table, nullptr));
  // The one progress entry is that of upload-1, so neither the refused list nor the copy with the
  // ended lease left anything behind.
  EXPECT_EQ(s.table->progress_snapshot().size(), 1u);
}

TEST(LocalOffers, DropEntriesTakeTheirSourcesFromTheLookup) {
  auto entries = std::make_shared<const std::vector<pb::FileEntry>>(
      std::vector<pb::FileEntry>{file_entry("1", 2, 0), file_entry("2", 1, 7, "1")});
  int looked_up = 0;
  auto found =
      collect_file_entries(entries, [&](const std::string&) -> base::Result<std::shared_ptr<FileSource>, Status> {
        ++looked_up;
        return std::make_shared<NoRead>();
      });
  ASSERT_TRUE(found.has_value());
  // Entry 1 is not a regular file, so the lookup is asked once for two entries.
  EXPECT_EQ(looked_up, 1);
  EXPECT_EQ(found->size(), 2u);
  auto failed =
      collect_file_entries(entries, [](const std::string&) -> base::Result<std::shared_ptr<FileSource>, Status> {
        return base::make_unexpected(data::new_status(data::Code::not_found, "gone"));
      });
  EXPECT_EQ(failed.error().message, "gone");
  // A null list converts to an empty one. The lookup passed here is an empty `std::function`,
  // which would throw if it were called.
  EXPECT_TRUE(collect_file_entries(nullptr, {})->empty());
}

TEST(LocalOffers, AHandleReleasedUnwaitedCancelsTheOffer) {
  TransferSession s;
  CompletionLog log;
  {
    // The handle goes at the closing brace without a wait, and its destructor cancels the
    // transfer.
    auto handle = start_local_offer(s.table, PreparedEntries{prepared()}, log.completion());
    EXPECT_EQ(handle.transfer_id(), "upload-1");
  }
  s.settle();
  auto cancel = s.next();
  ASSERT_TRUE(cancel && cancel->has_cancel());
  EXPECT_EQ(cancel->cancel()->transfer_id, "upload-1");
  // The detached preparation may cancel once more when it finds nobody to take its result, yet the
  // completion is told of the end a single time.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"1 the transfer was cancelled"}));

  // Waited on, the offer stays.
  auto kept = start_local_offer(s.table, PreparedEntries{prepared()}, nullptr);
  // `wait` takes the handle over and disarms it on success, so its destruction leaves upload-2 in
  // the table.
  auto offer = s.pair.run(LocalOfferHandle::wait(std::move(kept)));
  ASSERT_TRUE(offer.has_value());
  s.settle();
  EXPECT_TRUE(s.table->lookup_local_offer_entries(offer->transfer_id).has_value());
}

// Keeps every call in order, so a test sees both the effect a drop ended with and that it ended
// once.
struct DropSink final : DragCompletionSink {
  std::vector<std::string> calls;
  void finish(std::uint8_t effect) override { calls.push_back("finish " + std::to_string(effect)); }
  void fail(Status status) override { calls.push_back("fail " + std::to_string(status.code)); }
};

std::shared_ptr<data::DragTable> drag_state(const std::string& drag_id, data::LocalDrag drag) {
  auto state = std::make_shared<data::DragTable>();
  state->drags.emplace(drag_id, std::move(drag));
  return state;
}

data::LocalDrag drag_of(std::vector<std::string> paths, CompletionLog* log = nullptr) {
  data::LocalDrag drag{{}, nullptr, data::DataLease()};
  drag.pending_files = std::move(paths);
  if (log) drag.completion = log->completion();
  return drag;
}

// The lease is cancelled before the erase, while the entry can still be reached, and both happen
// under the table's lock. Copies of the lease held elsewhere see the end too. An unknown id throws
// from `at`.
void forget(data::DragTable& state, const std::string& drag_id) {
  std::lock_guard lock(state.mu);
  state.drags.at(drag_id).lease.cancel();
  state.drags.erase(drag_id);
}

// "code message" of a failed answer, "ready id" or "started id".
std::string shape(const OfferCopiedFilesResult& r) {
  if (const auto* ready = std::get_if<ReadyOffer>(&r)) return "ready " + ready->offer.transfer_id;
  if (const auto* started = std::get_if<StartedOffer>(&r)) return "started " + started->handle.transfer_id();
  const auto& status = std::get<Status>(r);
  return std::to_string(status.code) + " " + status.message;
}

// The one cancel notice the session hears next is for `id`: a second one
// for an earlier id would come first.
void expect_next_cancel(TransferSession& s, const std::string& id) {
  // The cancel may come from work that is still running, so that work is let finish before the
  // next message is read.
  s.settle();
  auto m = s.next();
  ASSERT_TRUE(m && m->has_cancel());
  EXPECT_EQ(m->cancel()->transfer_id, id);
}

TEST(DragOffers, ADragsFilesAreOfferedOnceAndItsEndCancelsTheOffer) {
  testing::TempTree tree;
  const std::string file = tree.file("a.txt", "dragged");
  TransferSession s;

  // Started, then "being prepared" until the offer is stored, then Ready
  // with the same offer.
  auto state = drag_state("d", drag_of({file}));
  auto first = offer_copied_files(*state, s.table, "d");
  ASSERT_EQ(shape(first), "started upload-1");
  EXPECT_EQ(shape(offer_copied_files(*state, s.table, "d")), "9 the files are being prepared");
  auto offer = s.pair.run(LocalOfferHandle::wait(std::move(std::get<StartedOffer>(first).handle)));
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  // Waiting for the offer does not change the drag's entry. Only this call turns the answer from
  // "being prepared" into ready.
  store_copied_offer(*state, s.table.get(), "d", *offer);
  EXPECT_EQ(shape(offer_copied_files(*state, s.table, "d")), "ready upload-1");

  // The drag ends while its offer is prepared: storing it cancels it, once.
  state = drag_state("e", drag_of({file}));
  auto second = offer_copied_files(*state, s.table, "e");
  ASSERT_EQ(shape(second), "started upload-2");
  forget(*state, "e");
  // The wait succeeds although the drag is gone, and success disarms the handle. The cancel
  // expected below can therefore only come from `store_copied_offer`, which no longer finds "e".
  auto late = s.pair.run(LocalOfferHandle::wait(std::move(std::get<StartedOffer>(second).handle)));
  ASSERT_TRUE(late.has_value());
  store_copied_offer(*state, s.table.get(), "e", *late);
  expect_next_cancel(s, "upload-2");

  // The drag's one answer races the wait against the drag's lease: its end
  // drops the wait, which cancels the offer, once.
  state = drag_state("f", drag_of({file}));
  // The lease ends but the entry stays in the table, so the failure comes from the race against
  // the lease and not from a missing drag.
  state->drags.at("f").lease.cancel();
  auto ended = s.pair.run(drag_files_offer(state, s.table, "f"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "the drag ended");
  expect_next_cancel(s, "upload-3");
  // A storer with no table has nothing to cancel.
  store_copied_offer(*state, nullptr, "f", *late);

  // Requests that start nothing.
  state = drag_state("g", drag_of({file}));
  // "plain" is registered but has neither pending files nor an offer, which gives code 5 with a
  // message of its own.
  state->drags.emplace("plain", data::LocalDrag{{}, nullptr, data::DataLease()});
  EXPECT_EQ(shape(offer_copied_files(*state, s.table, "nope")), "5 no such drag");
  EXPECT_EQ(shape(offer_copied_files(*state, s.table, "plain")), "5 no copied files were offered");
  EXPECT_EQ(shape(offer_copied_files(*state, nullptr, "g")), "9 the session offers no file transfers");
  // The ask without a table has already taken the paths of "g", so a table no longer helps. With
  // the two calls swapped, this drag would start upload-4 and the id expected below would be
  // wrong.
  EXPECT_EQ(shape(offer_copied_files(*state, s.table, "g")), "9 the files are being prepared");
  // Nothing else was sent: the handle of a new offer released unwaited
  // cancels it, and that cancel is the next message.
  state = drag_state("h", drag_of({file}));
  // The answer is a temporary that owns the handle, so the handle is released, unwaited, when this
  // statement ends.
  ASSERT_EQ(shape(offer_copied_files(*state, s.table, "h")), "started upload-4");
  expect_next_cancel(s, "upload-4");
}

TEST(DragOffers, DroppedFilesBecomeTheDragsOfferThatSettlesTheDrop) {
  testing::TempTree tree;
  const std::string file = tree.file("a.txt", "dropped");
  TransferSession s;

  // The session accepts the drop and stores the dropped file: the drop gets
  // effect 2 only then; the session's request for the drag's files gets the
  // same offer.
  auto sink = std::make_shared<DropSink>();
  auto completion = DragCompletion::create(sink, false);
  // The drag starts without files or completion; `offer_dropped_files` fills in both.
  auto state = drag_state("d", data::LocalDrag{{}, nullptr, data::DataLease()});
  auto offer = s.pair.run(offer_dropped_files(state, s.table, "d", {file}, completion));
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  EXPECT_EQ(offer->entry_count, 1u);
  EXPECT_EQ(offer->total_size_bytes, 7u);
  // The offer is stored by now, so this request gets it back instead of starting a second one.
  auto asked = s.pair.run(table_drag_offers(s.table, state)->files_of("d"));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->transfer_id, offer->transfer_id);
  s.send_request(1, offer->transfer_id, {"1"});
  auto granted = s.next();
  ASSERT_TRUE(granted && granted->has_response());
  EXPECT_FALSE(granted->response()->error);
  // Accepting decides the drop but brings no effect yet, so the sink stays silent until the
  // session reports the file stored.
  completion->settle(DropOutcome::accepted, kNoEffectYet, false);
  EXPECT_TRUE(sink->calls.empty());
  s.send_result(offer->transfer_id, {"1"});
  s.settle();
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"finish 2"}));

  // A link among the dropped paths is refused before anything is offered,
  // and the drop fails.
  auto refused_sink = std::make_shared<DropSink>();
  state = drag_state("r", data::LocalDrag{{}, nullptr, data::DataLease()});
  // `file` alone would be accepted. The link next to it fails the whole drop.
  auto refused = s.pair.run(offer_dropped_files(state, s.table, "r", {file, tree.link(file, "l")},
                                                DragCompletion::create(refused_sink, false)));
  ASSERT_FALSE(refused.has_value());
  s.settle();
  ASSERT_EQ(refused_sink->calls.size(), 1u);
  // `rfind` from position 0 matches only a prefix: the drop must fail, with whatever code.
  EXPECT_EQ(refused_sink->calls[0].rfind("fail ", 0), 0u) << refused_sink->calls[0];
}

TEST(DragOffers, AbandonedDragsEndTheirLeasesAndRefuseOnlyUndecidedDrops) {
  data::DragTable state;
  auto undecided_sink = std::make_shared<DropSink>();
  auto accepted_sink = std::make_shared<DropSink>();
  auto undecided = DragCompletion::create(undecided_sink, false);
  auto accepted = DragCompletion::create(accepted_sink, false);
  accepted->settle(DropOutcome::accepted, kNoEffectYet, false);
  // The entries get copies of these leases, so checking them afterwards shows that the cancel
  // reaches every copy.
  data::DataLease a, b, c;
  state.drags.emplace("u", data::LocalDrag{{}, nullptr, a});
  state.drags.at("u").abandon = [undecided] { undecided->settle(DropOutcome::refused, kNoEffectYet, true); };
  state.drags.emplace("a", data::LocalDrag{{}, nullptr, b});
  // Both callbacks ask for a refusal. Here it comes after the acceptance, and the completion keeps
  // its first decision. "plain" sets no callback, and abandoning it must still end its lease.
  state.drags.at("a").abandon = [accepted] { accepted->settle(DropOutcome::refused, kNoEffectYet, true); };
  state.drags.emplace("plain", data::LocalDrag{{}, nullptr, c});
  abandon_pending_deliveries(state);
  EXPECT_TRUE(state.drags.empty());
  EXPECT_FALSE(a.is_active() || b.is_active() || c.is_active());
  EXPECT_EQ(undecided_sink->calls, (std::vector<std::string>{"finish 0"}));
  // The accepted drop still waits for its effect.
  EXPECT_TRUE(accepted_sink->calls.empty());
  // Brings the effect without a new decision. Together with the earlier acceptance it finishes the
  // drop with 2.
  accepted->settle(DropOutcome::undecided, 2, false);
  EXPECT_EQ(accepted_sink->calls, (std::vector<std::string>{"finish 2"}));
}

}  // namespace
}  // namespace desktop::session::filetransfer
