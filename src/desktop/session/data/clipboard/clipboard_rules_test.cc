/*
 * Drives the clipboard rules with hand-built server messages and local publications and checks the
 * actions they return, with no channel and no tasks. One helper turns an action list into a short
 * string; another ends leases and withdraws files as the owner would, so that a test can see the
 * effect on leases it took earlier. The slot shared with the rules is read directly to learn which
 * local offer stands. The rules keep state from call to call, so the steps inside a test depend on
 * their order, and local offers are numbered from 1 in each test.
 */
#include "desktop/session/data/clipboard/clipboard_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace desktop::session::data {
namespace {

// The two flags count only when `selections` holds Clipboard, hence the default; passing only
// Primary takes both accesses away even with both flags true.
dtv1::ClipboardServerMessage status(bool read, bool write, std::vector<dtv1::ClipboardSelection> selections = {
                                                               dtv1::ClipboardSelection::Clipboard}) {
  dtv1::ClipboardServerMessage m;
  auto& s = m.set_status();
  s.read_allowed = read;
  s.write_allowed = write;
  s.selections = std::move(selections);
  return m;
}
dtv1::ClipboardServerMessage snapshot_ended() {
  dtv1::ClipboardServerMessage m;
  m.set_snapshot_ended();
  return m;
}
dtv1::ClipboardServerMessage session_list(std::uint64_t sequence,
                                          dtv1::ClipboardSelection selection = dtv1::ClipboardSelection::Clipboard) {
  dtv1::ClipboardServerMessage m;
  auto& l = m.set_format_list();
  l.selection = selection;
  l.sequence = sequence;
  l.mime_types = {"text/plain"};
  return m;
}
// An answer with `error` unset accepts the offer; setting it is all that makes a refusal.
dtv1::ClipboardServerMessage answer(std::uint64_t sequence, bool refused = false) {
  dtv1::ClipboardServerMessage m;
  auto& a = m.set_format_list_response();
  a.selection = dtv1::ClipboardSelection::Clipboard;
  a.sequence = sequence;
  if (refused) a.error = new_status(Code::failed_precondition, "no");
  return m;
}
// The source can stay null because these tests look only at the actions and the slot, and never
// read the content.
LocalClipboard local(std::vector<std::string> types = {"text/plain"}, bool files = false) {
  std::vector<std::string> paths;
  if (files) paths.push_back("/home/u/a.txt");
  return LocalClipboard{std::move(types), nullptr, std::move(paths)};
}

// Prepared copied files that count their withdrawals.
struct FakeCopiedFiles final : CopiedFiles {
  explicit FakeCopiedFiles(std::string id) { offer.transfer_id = std::move(id); }
  const ::marquen::norla::filetransfer::v1::FileTransferOffer& announced() const override { return offer; }
  base::Result<::marquen::norla::filetransfer::v1::FileTransferOffer, Status> offer_again(const DataLease&) override {
    return offer;
  }
  void withdraw() override { ++withdrawn; }
  ::marquen::norla::filetransfer::v1::FileTransferOffer offer;
  // A count and not a flag, so that withdrawing the same files twice would show.
  int withdrawn = 0;
};

// The actions in a short form: "send list 1 [text/plain]", "send answer 4", "start 4", "access rw".
std::string shape(const ClipboardActions& actions) {
  std::string out;
  for (const auto& a : actions) {
    // Skipped before the separator is added, so that no stray "; " is left. Ended leases do take a
    // place in the actions, so an index into them can be higher than the place in the string.
    if (std::holds_alternative<EndLease>(a)) continue;
    if (!out.empty()) out += "; ";
    if (const auto* send = std::get_if<SendClipboardMessage>(&a)) {
      if (const auto* list = send->message.format_list()) {
        out += "send list " + std::to_string(list->sequence) + " [";
        for (std::size_t i = 0; i < list->mime_types.size(); ++i) out += (i ? "," : "") + list->mime_types[i];
        out += "]";
        if (list->file_offer) out += " +" + list->file_offer->transfer_id;
      } else {
        // A client message without a list is taken to be an answer, the only other kind these
        // tests expect.
        out += "send answer " + std::to_string(send->message.format_list_response()->sequence);
      }
    } else if (const auto* start = std::get_if<StartSessionOffer>(&a)) {
      out += "start " + std::to_string(start->list.sequence);
    } else if (const auto* prepare = std::get_if<PrepareCopiedFiles>(&a)) {
      out += "prepare " + std::to_string(prepare->sequence) + " " + std::to_string(prepare->paths.size());
    } else if (std::holds_alternative<WithdrawFiles>(a)) {
      out += "withdraw files";
    } else {
      // The one kind left; `std::get` throws if an action kind is added to the variant without a
      // branch above.
      const auto& access = std::get<ReportAccess>(a).access;
      out += std::string("access ") + (access.read ? "r" : "-") + (access.write ? "w" : "-");
    }
  }
  return out;
}

// Ends the leases as the owner does, after the rules are done.
const ClipboardActions& ending(const ClipboardActions& actions) {
  for (const auto& a : actions) {
    if (const auto* end = std::get_if<EndLease>(&a)) end->lease.cancel();
    if (const auto* files = std::get_if<WithdrawFiles>(&a)) files->files->withdraw();
  }
  // The argument itself goes back by reference, so a temporary list lives just long enough for an
  // enclosing `shape(...)`; keep the list in a variable to use it later.
  return actions;
}

struct Rules {
  // Members are initialised in this order and `rules` is built from the two before it, so it must
  // stay last. `Rules r{true}` sets only this flag.
  bool transfers = false;
  std::shared_ptr<ClipboardOfferSlot> slot = std::make_shared<ClipboardOfferSlot>();
  ClipboardRules rules{slot, transfers};
  std::string on(const dtv1::ClipboardServerMessage& m) { return shape(ending(rules.on_server_message(m))); }
  std::string publish(LocalClipboard l) { return shape(ending(rules.publish(std::move(l)))); }
  std::optional<std::uint64_t> offered() {
    // The slot is shared beyond the rules, so it is read under its own mutex; an empty slot gives
    // nullopt.
    std::lock_guard lock(slot->mu);
    if (!slot->current) return std::nullopt;
    return slot->current->sequence;
  }
};

TEST(ClipboardRules, ALocalOfferWaitsForTheSnapshotsEnd) {
  Rules r;
  // Reading is granted with the status, but writing is held back until the snapshot has ended,
  // although the status allows it.
  EXPECT_EQ(r.on(status(true, true)), "access r-");
  EXPECT_EQ(r.publish(local()), "");
  EXPECT_FALSE(r.offered());
  // The held publication takes number 1 only now, and its list goes out before the write access is
  // reported.
  EXPECT_EQ(r.on(snapshot_ended()), "send list 1 [text/plain]; access rw");
  EXPECT_EQ(r.offered(), 1u);
  EXPECT_EQ(r.rules.unanswered_offer(), 1u);
  EXPECT_EQ(r.on(answer(1)), "");
  EXPECT_FALSE(r.rules.unanswered_offer());

  // The next publication cancels the first offer's lease before it is replaced.
  DataLease first = [&] {
    // The lease is copied out while the offer still stands; the copy shares its state with the
    // original, so the cancellation can be seen after the slot has moved on.
    std::lock_guard lock(r.slot->mu);
    return r.slot->current->lease;
  }();
  EXPECT_EQ(r.publish(local({"text/html"})), "send list 2 [text/html]");
  EXPECT_FALSE(first.is_active());
  EXPECT_EQ(r.offered(), 2u);
}

TEST(ClipboardRules, PermissionsAndSelections) {
  Rules r;
  r.on(status(true, true));
  r.on(snapshot_ended());
  r.publish(local());
  // Only Primary: neither reading nor writing, and the local offer goes.
  EXPECT_EQ(r.on(status(true, true, {dtv1::ClipboardSelection::Primary})), "access --");
  EXPECT_FALSE(r.offered());
  // A publication while writing is forbidden is dropped.
  EXPECT_EQ(r.publish(local()), "");
  EXPECT_FALSE(r.offered());
  // A Primary list is answered and nothing else happens.
  EXPECT_EQ(r.on(session_list(5, dtv1::ClipboardSelection::Primary)), "send answer 5");
}

TEST(ClipboardRules, SessionOffersAndSupersession) {
  Rules r;
  r.on(status(true, true));
  r.on(snapshot_ended());
  r.publish(local());
  EXPECT_EQ(r.on(session_list(7)), "send answer 7; start 7");
  // Number 7 comes from the session's list, not from the local count, which stands at 1 here.
  EXPECT_FALSE(r.offered());  // the session's list supersedes the local offer
  EXPECT_FALSE(r.rules.unanswered_offer());
  auto eight = r.rules.on_server_message(session_list(8));
  ending(eight);
  // The actions are the answer (0), the ended lease of offer 7 (1) and the start of offer 8 (2),
  // so the lease taken here belongs to offer 8.
  DataLease seven = std::get<StartSessionOffer>(eight.at(2)).lease;  // after the answer and the ended lease
  EXPECT_FALSE(r.rules.takes_session_offer(7, seven));  // an older sequence
  EXPECT_TRUE(r.rules.takes_session_offer(8, seven));
  EXPECT_EQ(r.on(session_list(9)), "send answer 9; start 9");
  EXPECT_FALSE(seven.is_active());
  // The number alone would not do: 8 was accepted two checks above, and fails now that 9 is
  // current and its lease has ended.
  EXPECT_FALSE(r.rules.takes_session_offer(8, seven));
}

TEST(ClipboardRules, RefusalsAndTheChannelsEnd) {
  Rules r;
  r.on(status(true, true));
  r.on(snapshot_ended());
  r.publish(local());
  r.publish(local());
  // A refusal of an older local sequence leaves the current offer in place.
  r.on(answer(1, true));
  EXPECT_EQ(r.offered(), 2u);
  // The refusal names the current offer this time, so the slot is emptied.
  r.on(answer(2, true));
  EXPECT_FALSE(r.offered());
  // Copied files without file transfers: withdrawn and announced empty.
  EXPECT_EQ(r.publish(local({"text/plain"}, true)), "send list 3 []");
  EXPECT_FALSE(r.offered());
  // Gives the channel's end a session offer to withdraw; that ended lease is not part of the
  // string, so only the lost access shows.
  r.on(session_list(4));
  EXPECT_EQ(shape(ending(r.rules.on_ended())), "access --");
}

TEST(ClipboardRules, CopiedFilesAreAnnouncedWithTheirFileOfferWhileTheOfferStands) {
  Rules r{true};
  r.on(status(true, true));
  r.on(snapshot_ended());
  // Prepared first, then announced once with "text/uri-list" (never twice).
  EXPECT_EQ(r.publish(local({"text/plain", "text/uri-list"}, true)), "prepare 1 1");
  auto first = std::make_shared<FakeCopiedFiles>("upload-1");
  EXPECT_EQ(shape(r.rules.files_prepared(1, first)), "send list 1 [text/plain,text/uri-list] +upload-1");
  // A repeated outcome for an offer that still stands gives the same list again, with the URI type
  // still listed once.
  EXPECT_EQ(shape(r.rules.files_prepared(1, first)), "send list 1 [text/plain,text/uri-list] +upload-1");
  // The next copy releases the files' offers with the content.
  EXPECT_EQ(r.publish(local()), "withdraw files; send list 2 [text/plain]");
  EXPECT_EQ(first->withdrawn, 1);

  struct Case {
    const char* name;
    base::Result<std::shared_ptr<CopiedFiles>, Status> prepared;
    bool superseded;
    const char* sent;
  };
  std::vector<Case> cases;
  // Files that become ready too late have no offer to go with, so they must be withdrawn at once
  // and nothing is announced.
  cases.push_back({"prepared after a newer copy", std::make_shared<FakeCopiedFiles>("upload-2"), true, "withdraw files"});
  cases.push_back({"failed after a newer copy", base::make_unexpected(new_status(Code::invalid_argument, "x")), true, ""});
  // A failure of the current offer is announced as an empty list, so that the session does not
  // keep showing older content. N stands for the number of the offer, known only in the loop.
  cases.push_back({"failed", base::make_unexpected(new_status(Code::invalid_argument, "a link")), false, "send list N []"});
  // Numbers 1 and 2 are used above. The superseded cases take two each (3 and 4, then 5 and 6) and
  // the last takes 7, which is why the list after the loop must be 8.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prepare = r.publish(local({"text/plain"}, true));
    // The offer is in the slot as soon as its preparation is asked for, before any list is sent,
    // so its number can be read here.
    const std::uint64_t sequence = *r.offered();
    EXPECT_EQ(prepare, "prepare " + std::to_string(sequence) + " 1");
    if (c.superseded) r.publish(local());
    std::string expected = c.sent;
    if (auto n = expected.find('N'); n != std::string::npos) expected.replace(n, 1, std::to_string(sequence));
    EXPECT_EQ(shape(ending(r.rules.files_prepared(sequence, std::move(c.prepared)))), expected);
    // A failed preparation takes the whole offer down, its text included.
    if (!c.superseded) EXPECT_FALSE(r.offered());
  }

  // Files that cannot be read: the offer goes and the list is empty.
  EXPECT_EQ(r.publish(LocalClipboard{{"text/plain"}, nullptr,
                                     base::make_unexpected(new_status(Code::unavailable, "owner gone"))}),
            "send list 8 []");
  EXPECT_FALSE(r.offered());
}

}  // namespace
}  // namespace desktop::session::data
