/*
 * Drives drags over a drag channel between an in-memory client and session, with the test playing
 * the session's end by hand. Requests enter through handle, come out at the far end through hear,
 * and the session's own messages go in through say. Messages are heard strictly in the order they
 * were sent, so a test must hear each one before it can look at the next. Drags with files also
 * need a control channel and a transfer table, whose rows show how an offer ended. Two tests work
 * without the channel: one calls answer_host directly, the other fills a DragOutbox.
 */
#include "app/connection/drag_link.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "app/connection/session_features.h"
#include "base/race.h"
#include "base/testing/log_capture.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/serve/serve_data.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "desktop/session/data/testing/session_pair.h"
#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"
#include "desktop/session/filetransfer/table/transfer_table.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/transport/messages.h"

namespace app::connection {
namespace {

namespace transport = virtualdesktop::transport;
namespace kind = ds::drag_kind;
namespace detail = ds::drag_detail;
using data::testing::BytesSource;

// Reads 64 KiB at most per step and moves on by what really came, so short chunks are fine. A
// failed or empty chunk ends the loop early; the caller then sees a text that is too short instead
// of a loop that never ends.
std::string bytes_of(const data::StoredFormat& store) {
  std::string out;
  for (std::uint64_t at = 0; at < store.length();) {
    auto chunk = store.read_chunk(at, 65536);
    if (!chunk || chunk->empty()) break;
    out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    at += chunk->size();
  }
  return out;
}

// A drop's file list as the drop target read it.
class ListedFiles final : public ds::DroppedFiles {
 public:
  // Takes a Result, so one class can stand for a list that was read and for a list that failed to
  // be read.
  explicit ListedFiles(base::Result<std::vector<std::string>, data::Status> paths) : paths_(std::move(paths)) {}
  // Answers without waiting for anything, and returns a copy, so the member keeps its value for
  // another call.
  base::Task<base::Result<std::vector<std::string>, data::Status>> paths() override { co_return paths_; }

 private:
  base::Result<std::vector<std::string>, data::Status> paths_;
};

// The kind travels beside the message and nothing here compares the two, so the caller must pass
// the kind that fits the member it set in m.
ds::DragRequest message(std::uint32_t k, dtv1::DragClientMessage m) {
  return {.kind = k, .detail = detail::Message{std::move(m)}};
}
ds::DragRequest named(std::uint32_t k, std::string drag_id) { return {.kind = k, .detail = detail::Named{drag_id}}; }

// The program's drag link over the in-memory session pair, with the
// session's end of the drag channel.
struct Link : data::testing::SessionPair {
  // Declared before link, which is made from it, so link is released first when the struct goes.
  SessionFeatures features{rt.executor()};
  std::shared_ptr<ds::DragLink> link;
  std::vector<ds::DragSourceAnswer> answers;
  std::optional<transport::Channel> agent_side;
  std::optional<transport::Channel> control_side;  // with file transfers

  // File transfers start first because the drag link is given their table when it opens; without
  // them the table stays null. Each accept directly follows its open, since the session's end
  // takes incoming channels one at a time and cannot tell here which one it got.
  explicit Link(bool file_transfers = false) {
    std::shared_ptr<ds::TransferTable> table;
    if (file_transfers) {
      table = *features.start_file_transfers(
          client, {std::string(::norla::proto::filetransfer::kControlChannelType),
                   std::string(::norla::proto::filetransfer::kContentChannelType)});
      accept(control_side);
    }
    // The callback keeps this pointer to append to answers, so a Link has to stay where it was
    // built.
    link = *features.open_drag_channel(client, {data::kDragChannelType}, table,
                                       [this](ds::DragSourceAnswer a) { answers.push_back(std::move(a)); });
    accept(agent_side);
  }
  // Takes the next channel that reached the session's end. The coroutine gets its references as
  // parameters and captures nothing, so its frame does not depend on the temporary lambda. If
  // accepting fails, into stays empty.
  void accept(std::optional<transport::Channel>& into) {
    run([](Link& l, std::optional<transport::Channel>& into) -> base::Task<void> {
      auto incoming = co_await l.agent_events.incoming.recv();
      if (auto accepted = incoming->accept()) into.emplace(std::move(*accepted));
    }(*this, into));
  }
  // Looks a transfer up in a fresh snapshot, so call it again after a change. It needs a Link
  // built with file transfers; nullopt means that no row has this id.
  std::optional<ds::TransferProgress> row(const std::string& transfer_id) {
    for (auto& p : features.file_transfers()->progress_snapshot()) {
      if (p.transfer_id == transfer_id) return p;
    }
    return std::nullopt;
  }
  // Runs the request's task to its end. A request that waited for a drag's file list would
  // therefore never come back to the test, which is what the tests with held lists rely on.
  void handle(ds::DragRequest r) { run(link->handle_drag_request(std::move(r))); }
  // Only puts the message on the channel. The link reads it later, so callers let the runtime run
  // before they look at the effect.
  void say(dtv1::DragServerMessage m) { ASSERT_TRUE(run(transport::send_message(agent_side->sender(), m))); }
  // A failed read or an ended channel yields an empty message, so the caller's check for the kind
  // it expects fails in place of a dereference of nothing.
  dtv1::DragClientMessage hear() {
    auto got = run(transport::receive_decoded<dtv1::DragClientMessage>(agent_side->receiver()));
    return got && *got ? std::move(**got) : dtv1::DragClientMessage();
  }
  // The session reads a format of the local drag, served as the program
  // serves it.
  data::FormatRead session_reads(std::string drag_id, std::string mime) {
    // The serving task is spawned before the fetch, because the fetch opens the channel that this
    // task waits for and then needs an answer on it. It takes one channel and ends, so every call
    // of session_reads sets up its own.
    auto serve = rt.spawn([](Link& l) -> base::Task<void> {
      auto incoming = co_await l.client_events.incoming.recv();
      if (incoming) l.features.serve_data_channel(std::move(*incoming), nullptr, l.link);
    }(*this));
    serve.detach();
    return run(data::fetch_transfer_data(agent, std::move(drag_id), std::move(mime), data::FormatBudget()));
  }
};

TEST(SessionDragLink, ALocalDragIsDeclaredReadAnsweredAndCancelled) {
  Link l;
  auto status = std::make_shared<data::RemoteSourceStatus>(nullptr);
  data::DataLease lease;
  // The length is given in bytes: 11 characters, two of them two bytes long in UTF-8, make 13.
  // Together with the line break they show that the text arrives byte for byte.
  const std::string text("h\xC3\xA9llo\nw\xC3\xB6rld", 13);
  // The null after the source stands where a drag's files would be, so the DragStart must carry
  // neither a file offer nor the files_available flag.
  l.handle({.kind = kind::start,
            .detail = detail::Start{"drag-1", {"text/plain", "text/html"}, std::make_shared<BytesSource>(text),
                                    nullptr, status, lease}});
  auto start = l.hear();
  ASSERT_TRUE(start.start());
  EXPECT_EQ(start.start()->drag_id, "drag-1");
  EXPECT_EQ(start.start()->mime_types, (std::vector<std::string>{"text/plain", "text/html"}));
  // The request names no actions; Copy is what the link itself declares.
  EXPECT_EQ(start.start()->actions, (std::vector<dtv1::DragAction>{dtv1::DragAction::Copy}));
  EXPECT_FALSE(start.start()->file_offer);
  EXPECT_FALSE(start.start()->files_available);

  dtv1::DragClientMessage enter;
  enter.set_enter({"drag-1", "target-2", 5, 10, 20, 0, 1, dtv1::DragAction::Copy});
  l.handle(message(kind::enter, enter));
  ASSERT_TRUE(l.hear().enter());

  // This read comes before any drop: the formats can be had while the drag is still over its
  // target.
  auto read = l.session_reads("drag-1", "text/plain");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(bytes_of(**read), text);

  dtv1::DragServerMessage answer;
  answer.set_status({"drag-1", "target-2", 1, true, dtv1::DragAction::Copy, std::nullopt});
  l.say(answer);
  // Lets the link take the status off the channel and pass it to the source's status object, which
  // is all the local side looks at.
  l.rt.run_until_idle();
  EXPECT_TRUE(status->snapshot().accepted);
  EXPECT_EQ(status->snapshot().target_id, "target-2");

  // A local cancel has three effects checked here: the session hears it without an error, the
  // lease ends, and the drag leaves the table that later reads are served from.
  l.handle(named(kind::cancel, "drag-1"));
  auto cancel = l.hear();
  ASSERT_TRUE(cancel.cancel());
  EXPECT_EQ(cancel.cancel()->drag_id, "drag-1");
  EXPECT_FALSE(cancel.cancel()->error);
  EXPECT_FALSE(lease.is_active());
  // The read still gets a channel and an answer, but the answer is a failure, since the id is no
  // longer known.
  auto gone = l.session_reads("drag-1", "text/plain");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no such drag");
}

// A drop does not end a drag, because the target usually reads the data after it. The lease and
// the served formats last until the session's finish arrives.
TEST(SessionDragLink, ADroppedDragStaysReadableUntilTheSessionFinishesIt) {
  Link l;
  auto status = std::make_shared<data::RemoteSourceStatus>(nullptr);
  data::DataLease lease;
  l.handle({.kind = kind::start,
            .detail = detail::Start{"drag-3", {"text/plain"}, std::make_shared<BytesSource>("abc"), nullptr, status,
                                    lease}});
  (void)l.hear();
  dtv1::DragClientMessage drop;
  drop.set_drop({"drag-3", "target-4", 2, dtv1::DragAction::Copy});
  l.handle(message(kind::drop, drop));
  ASSERT_TRUE(l.hear().drop());
  auto read = l.session_reads("drag-3", "text/plain");
  ASSERT_TRUE(read);
  EXPECT_EQ(bytes_of(**read), "abc");

  dtv1::DragServerMessage finish;
  finish.set_finish({"drag-3", "target-4", true, dtv1::DragAction::Copy, std::nullopt});
  // From here the same read that worked after the drop must fail, and the source has seen one
  // finish.
  l.say(finish);
  l.rt.run_until_idle();
  EXPECT_EQ(status->snapshot().finish, 1);
  EXPECT_FALSE(lease.is_active());
  EXPECT_FALSE(l.session_reads("drag-3", "text/plain"));
}

// Walks a drag that starts at the session through request, answer, confirmation, read and finish,
// then a second one that is refused. The link hands each DragStart to the host callback, which
// fills answers, and waits for the host to confirm or refuse it.
TEST(SessionDragLink, TheSessionsDragIsConfirmedReadFinishedOrRefused) {
  Link l;
  l.handle({.kind = kind::source_request, .request_id = 1, .window_id = 5, .input_seq = 3});
  auto request = l.hear();
  ASSERT_TRUE(request.source_request());
  EXPECT_EQ(request.source_request()->source_window_id, 5u);

  // Plays the session's answer to a source request. The id must be that of the request just heard,
  // and the runtime runs until idle so that answers is filled when this returns.
  auto respond = [&](std::uint64_t id, std::string drag_id) {
    dtv1::DragServerMessage m;
    auto& r = m.set_source_response();
    r.request_id = id;
    auto& s = r.set_start();
    s.drag_id = std::move(drag_id);
    s.source_window_id = 5;
    s.mime_types = {"text/plain"};
    s.actions = {dtv1::DragAction::Copy};
    l.say(m);
    l.rt.run_until_idle();
  };
  respond(1, "r-1");
  ASSERT_EQ(l.answers.size(), 1u);
  ASSERT_TRUE(l.answers[0].response.start());
  EXPECT_TRUE(l.answers[0].lease.is_active());

  auto status = std::make_shared<data::RemoteSourceStatus>(nullptr);
  // Optional, so that a callback that was not called differs from one called with false.
  std::optional<bool> told;
  l.handle({.kind = kind::confirm, .detail = detail::Confirm{"r-1", status, [&](bool t) { told = t; }}});
  EXPECT_EQ(told, true);
  // Confirming also tells the session: a start response without an error means that the drag was
  // taken.
  auto taken = l.hear();
  ASSERT_TRUE(taken.start_response());
  EXPECT_FALSE(taken.start_response()->error);

  // A local program reads the drag: the client fetches it from the session.
  data::ServedOffers session_offers{nullptr, std::make_shared<data::DragTable>()};
  // This table belongs to the session's side. It holds the bytes under the id the session
  // declared, so the client's fetch for r-1 finds them there.
  session_offers.drags->drags["r-1"] = data::LocalDrag{{"text/plain"}, std::make_shared<BytesSource>("xyz"), {}};
  // The roles are the reverse of session_reads: the client opens the data channel and the
  // session's end receives it. The offers are passed by value so that the detached task owns its
  // copy.
  auto serve = l.rt.spawn([](Link& l, data::ServedOffers offers) -> base::Task<void> {
    auto incoming = co_await l.agent_events.incoming.recv();
    if (incoming) co_await data::serve_data_request(std::move(*incoming), std::move(offers));
  }(l, session_offers));
  serve.detach();
  std::optional<data::FormatRead> got;
  // The result comes through a callback once the bytes have crossed the channel, so the loop below
  // keeps the runtime going in steps of 20 ms until got is filled.
  l.handle({.kind = kind::read, .detail = detail::Read{"r-1", "text/plain", [&](data::FormatRead r) { got = std::move(r); }}});
  while (!got) l.rt.context().run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(*got);
  // Three steps down: the optional the callback filled, the read's result, and the stored format
  // it holds.
  EXPECT_EQ(bytes_of(***got), "xyz");

  dtv1::DragClientMessage finish;
  finish.set_finish({"r-1", "native-target-1", true, dtv1::DragAction::Copy, std::nullopt});
  // Here the finish goes from the client to the session, since the drop target is a local program.
  // It ends the lease that came with the answer.
  l.handle(message(kind::finish, finish));
  ASSERT_TRUE(l.hear().finish());
  EXPECT_FALSE(l.answers[0].lease.is_active());
  std::optional<data::FormatRead> after;
  l.handle({.kind = kind::read, .detail = detail::Read{"r-1", "text/plain", [&](data::FormatRead r) { after = std::move(r); }}});
  // No loop is needed this time: the refusal has reached the callback by the time handle returns.
  // A reader is answered even when the drag is over, so it is not left waiting.
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(after->error().message, "the drag ended");

  // A second press whose drag cannot start: the session hears the refusal.
  l.handle({.kind = kind::source_request, .request_id = 2, .window_id = 5, .input_seq = 9});
  (void)l.hear();
  respond(2, "r-2");
  ASSERT_EQ(l.answers.size(), 2u);
  // Refusing uses the same start response as confirming, but with an error in it, and ends the
  // lease of this answer only.
  l.handle(named(kind::refuse, "r-2"));
  auto refused = l.hear();
  ASSERT_TRUE(refused.start_response());
  ASSERT_TRUE(refused.start_response()->error);
  EXPECT_EQ(refused.start_response()->error->message, "the press ended before the drag came");
  EXPECT_FALSE(l.answers[1].lease.is_active());
}

// A drag that offers files reaches the host with them opened, or as a
// failure when they cannot be had while it lasts; an answer for a drag that
// was replaced meanwhile reaches nobody.
TEST(SessionDragLink, ADragsFilesAreOpenedBeforeTheHostHearsOfIt) {
  // What the opener does when asked: give the files, fail, give files whose own lease has already
  // ended, or lose the drag to a newer one while it works.
  enum class Opening { opens, fails, files_end, replaced };
  struct Case {
    const char* name;
    bool offers_files;
    bool has_opener;
    Opening opening;
    // False only where the drag was replaced; there the callback must not run at all, not even
    // with a failure.
    bool heard;
    std::optional<std::string> failure;  // none: the drag starts
    bool files_expected;
  } cases[] = {
      {"opened", true, true, Opening::opens, true, std::nullopt, true},
      {"not opened", true, true, Opening::fails, true, "bad manifest", false},
      {"its files' offer ended", true, true, Opening::files_end, true, "the file reference ended", false},
      {"replaced while opening", true, true, Opening::replaced, false, std::nullopt, false},
      {"no transfers", true, false, Opening::opens, true, "the session offers no file transfers", false},
      {"no files", false, true, Opening::opens, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    data::DataLease lease;
    auto state = std::make_shared<data::DragState>();
    // The registration carries 4, like the answer's request_id below. In the replaced case an
    // entry with 5 takes the same key, so the id alone no longer tells whose drag it is.
    state->remote_drags["r-9"] = data::RemoteDrag{lease, 4, nullptr};
    data::RemoteDragAnswer answer;
    answer.request_id = 4;
    answer.state = state;
    data::PreparedDrag prepared;
    prepared.start.drag_id = "r-9";
    prepared.start.mime_types = {"text/plain"};
    prepared.lease = lease;
    if (c.offers_files) {
      prepared.start.file_offer.emplace();
      prepared.start.file_offer->transfer_id = "t-9";
    }
    answer.outcome = std::move(prepared);
    int asked = 0;
    // Left empty when the case has no opener, which is how answer_host learns that the session has
    // no file transfers.
    OfferFilesOpener opener;
    if (c.has_opener) {
      // The outer lambda is a plain function, so its checks and the replacement happen as soon as
      // it is called. The inner coroutine captures nothing and gets the offer and the case by
      // value, so it can outlive this call.
      opener = [&](fv1::FileTransferOffer offer, std::shared_ptr<data::DataSource>, data::OfferSource source,
                   data::DataLease) -> base::Task<base::Result<ds::SessionOfferFiles, data::Status>> {
        ++asked;
        EXPECT_EQ(offer.transfer_id, "t-9");
        EXPECT_EQ(std::get<std::string>(source), "r-9");
        if (c.opening == Opening::replaced) {
          // A newer DragStart under the same id takes the registration.
          state->remote_drags["r-9"] = data::RemoteDrag{data::DataLease(), 5, nullptr};
          lease.cancel();
        }
        return [](fv1::FileTransferOffer offer, Opening opening) -> base::Task<base::Result<ds::SessionOfferFiles, data::Status>> {
          if (opening == Opening::fails) co_return base::make_unexpected(data::new_status(data::Code::data_loss, "bad manifest"));
          // Delays a result that would otherwise be good. If answer_host looked only at the
          // opener's result, the host would hear of a drag that is gone.
          if (opening == Opening::replaced) co_await base::sleep(std::chrono::seconds(1));
          fv1::FileEntry entry;
          entry.file_id = "f";
          entry.name = "f.txt";
          entry.type = fv1::FileEntryType::File;
          // The offer must agree with the manifest built from it, which has this single entry.
          offer.entry_count = 1;
          auto manifest = virtualdesktop::filetransfer::FileManifest::build(offer, {entry}, 1);
          data::DataLease files_lease;
          // The opener succeeds, yet the files have already ended. The case passes only if the
          // lease that comes with the files is checked as well as the result.
          if (opening == Opening::files_end) files_lease.cancel();
          co_return ds::SessionOfferFiles{*manifest, nullptr, files_lease};
        }(std::move(offer), c.opening);
      };
    }
    auto sources = std::make_shared<RemoteDragSources>();
    std::vector<ds::DragSourceAnswer> heard;
    l.run(answer_host(std::move(answer), sources, opener, [&](ds::DragSourceAnswer a) { heard.push_back(std::move(a)); }));
    // The opener is asked once when there is both an offer and an opener. The case without files
    // has an opener that must stay unused.
    EXPECT_EQ(asked, c.offers_files && c.has_opener ? 1 : 0);
    ASSERT_EQ(heard.size(), c.heard ? 1u : 0u);
    if (!c.heard) {
      EXPECT_EQ(sources->find("r-9"), nullptr);
      continue;
    }
    // A failure reaches the host as a Status in place of a start, and nothing of the drag may
    // remain: its lease, its registration and its source are gone.
    if (c.failure) {
      const auto* failed = std::get_if<data::Status>(&heard[0].response.result);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->message, *c.failure);
      EXPECT_FALSE(heard[0].lease.is_active());
      EXPECT_FALSE(state->remote_drags.count("r-9")) << "a failure removes the drag";
      EXPECT_EQ(sources->find("r-9"), nullptr);
      continue;
    }
    ASSERT_TRUE(heard[0].response.start());
    EXPECT_EQ(heard[0].response.start()->drag_id, "r-9");
    // A drag without a file offer starts as well, with files left empty.
    EXPECT_EQ(heard[0].files.has_value(), c.files_expected);
    if (c.files_expected) EXPECT_EQ(heard[0].files->manifest.offer().transfer_id, "t-9");
  }
}

// A position right after another of the same drag, target, resize counter
// and action takes its place only when it is newer.
TEST(DragOutboxTest, KeepsTheNewestPositionBySequence) {
  auto position = [](std::string target, std::uint64_t sequence, std::uint64_t resize, std::int32_t x) {
    dtv1::DragClientMessage m;
    m.set_position({"drag-1", std::move(target), x, 7, resize, sequence, dtv1::DragAction::Copy});
    return m;
  };
  dtv1::DragClientMessage enter;
  enter.set_enter({"drag-1", "target-2", 5, 1, 7, 0, 1, dtv1::DragAction::Copy});
  DragOutbox box;
  box.push(enter);
  // Behind the enter there is no position to replace, so this one is appended, and the one with
  // sequence 4 then takes its place. Of six messages pushed, four stay, in the order of their
  // targets and counters.
  box.push(position("target-2", 2, 0, 10));
  box.push(position("target-2", 4, 0, 12));
  box.push(position("target-2", 3, 0, 11));  // older: dropped
  box.push(position("target-2", 5, 1, 13));  // another resize counter: appended
  box.push(position("target-3", 6, 1, 14));  // another target: appended
  std::vector<std::string> queued;
  for (const auto& m : box.queue) {
    // Writes sequence and x together, so an entry that took its sequence from one position and its
    // place from another would show. Whatever is not an enter must be a position here.
    queued.push_back(m.enter() ? "enter" : m.position()->target_id + " " + std::to_string(m.position()->sequence) +
                                               " at " + std::to_string(m.position()->x));
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"enter", "target-2 4 at 12", "target-2 5 at 13", "target-3 6 at 14"}));
}

}  // namespace
}  // namespace app::connection

namespace app::connection {
namespace {

// Dropped files whose list arrives when the test says, as a drop's list
// read from a slow source does.
class HeldFiles final : public ds::DroppedFiles {
 public:
  // Makes a one-shot channel: release holds the sending end and paths waits on the other, so the
  // list can be let go once.
  explicit HeldFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {
    auto [tx, rx] = base::reply_channel<bool>();
    release_.emplace(std::move(tx));
    held_.emplace(std::move(rx));
  }
  base::Task<base::Result<std::vector<std::string>, data::Status>> paths() override {
    (void)co_await held_->recv();
    co_return paths_;
  }
  // Empties release_ while sending, because a reply sender is good for one reply. Call this once
  // per object; a second call would find no sender.
  void release() { std::exchange(release_, std::nullopt)->send(true); }

 private:
  std::vector<std::string> paths_;
  std::optional<base::ReplySender<bool>> release_;
  std::optional<base::ReplyReceiver<bool>> held_;
};

// Counts the entries of this process's descriptor directory. The two dot entries and the
// descriptor that reads the directory are counted too, but equally in each call, so only
// differences between two counts mean anything. It gives 0 if the directory cannot be opened.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Each position's sequence is its x: later moves are newer.
dtv1::DragClientMessage position(std::string target, std::int32_t x) {
  dtv1::DragClientMessage m;
  m.set_position({"drag-1", std::move(target), x, 7, 0, static_cast<std::uint64_t>(x), dtv1::DragAction::Copy});
  return m;
}

TEST(SessionDragLink, AFileDragSpeaksOnceItsFilesAreOfferedAndTheLoopNeverWaits) {
  Link l(true);
  desktop::session::filetransfer::testing::TempTree tree;
  auto a = tree.file("a.txt", "abc");
  tree.file("folder/b.txt", "de");
  tree.file("folder/inner/c.txt", "f");
  // The list names two paths, a file and a folder; what lies inside the folder is found by the
  // program.
  auto files = std::make_shared<HeldFiles>(std::vector<std::string>{a, tree.path("folder")});
  auto status = std::make_shared<data::RemoteSourceStatus>(nullptr);
  data::DataLease lease;
  // Each request returns while the list is still unread.
  l.handle({.kind = kind::start,
            .detail = detail::Start{"drag-1", {"text/uri-list"}, std::make_shared<BytesSource>("x"), files, status,
                                    lease}});
  dtv1::DragClientMessage enter;
  enter.set_enter({"drag-1", "target-2", 5, 10, 20, 0, 1, dtv1::DragAction::Copy});
  l.handle(message(kind::enter, enter));
  l.handle(message(kind::position, position("target-2", 11)));
  l.handle(message(kind::position, position("target-2", 12)));
  // Until now the start, the enter and the moves were only queued. Letting the list go allows the
  // offer to be made, after which the queue goes out behind the DragStart.
  files->release();

  auto start = l.hear();
  ASSERT_TRUE(start.start());
  ASSERT_TRUE(start.start()->file_offer);
  // The folder is offered whole: a.txt, folder, b.txt, inner, c.txt.
  EXPECT_EQ(start.start()->file_offer->entry_count, 5u);
  // Only file contents count: 3 bytes of a.txt, 2 of b.txt and 1 of c.txt. The two folders add
  // entries but no bytes.
  EXPECT_EQ(start.start()->file_offer->total_size_bytes, 6u);
  EXPECT_FALSE(start.start()->files_available);
  EXPECT_TRUE(l.hear().enter());
  auto merged = l.hear();
  ASSERT_TRUE(merged.position()) << "the newer position replaced the queued one";
  // Position 11 is never heard: 12 followed it for the same target and replaced it in the queue.
  EXPECT_EQ(merged.position()->x, 12);
  // After the DragStart, messages go straight out.
  l.handle(message(kind::position, position("target-2", 13)));
  auto direct = l.hear();
  ASSERT_TRUE(direct.position());
  EXPECT_EQ(direct.position()->x, 13);
}

// Every end of a drag with files ends its offer: the row ends, the files
// the offer held open are closed, and a cancelled transfer is cancelled at
// the session too.
TEST(SessionDragLink, EveryEndOfAFileDragEndsItsOffer) {
  struct Case {
    const char* name;
    // Brings the drag to its end in one particular way; everything before and after it is the same
    // for all cases.
    std::function<void(Link&)> end;
    const char* phase;
    bool cancel_sent;  // a FileTransferCancel went to the session
    bool lease_ends;   // a drag the session finished waits for the drop target to let go
    const char* drop_failure = nullptr;  // what the drop's completion heard
  } cases[] = {
      {"refused at its start",
       [](Link& l) {
         dtv1::DragServerMessage m;
         // A refused start fails the transfer without a cancel message, since the session itself
         // turned the drag down.
         m.set_start_response({"drag-1", data::new_status(data::Code::failed_precondition, "no drops here")});
         l.say(m);
       },
       "failed", false, true},
      {"finished not accepted, with the session's error",
       [](Link& l) {
         dtv1::DragServerMessage m;
         // The lease stays active here although the offer ends: the finish says what became of the
         // drop, while the local target may still be reading.
         m.set_finish({"drag-1", "target-2", false, dtv1::DragAction::Copy,
                       data::new_status(data::Code::failed_precondition, "the folder is read-only")});
         l.say(m);
       },
       "cancelled", true, false, "the folder is read-only"},
      {"cancelled by the session",
       [](Link& l) {
         dtv1::DragServerMessage m;
         m.set_cancel().drag_id = "drag-1";
         l.say(m);
       },
       "cancelled", true, true},
      {"forgotten locally", [](Link& l) { l.handle(named(kind::cancel, "drag-1")); }, "cancelled", true, true},
      {"a drop the session did not take",
       [](Link& l) {
         // The same request kind as forgetting a drag, but with a status. That status turns the
         // row from cancelled to failed, and no cancel is sent.
         l.handle({.kind = kind::cancel,
                   .detail = detail::Named{"drag-1", data::new_status(data::Code::failed_precondition,
                                                                      "the target did not accept the files")}});
       },
       "failed", false, true},
      {"the drag channel ends", [](Link& l) { l.agent_side.reset(); }, "failed", false, false},
  };
  desktop::session::filetransfer::testing::TempTree tree;
  std::vector<std::string> paths;
  // Eight files make the offer's open descriptors stand out clearly in the counts below.
  for (int i = 0; i < 8; ++i) paths.push_back(tree.file("f" + std::to_string(i), "data"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the count of log lines at the end covers this drag only.
    base::testing::LogCapture logs(base::log::Level::info);
    Link l(true);
    // Counted after the link is built, so that whatever the link itself opened is part of the
    // baseline and only the offer's files make a difference.
    const auto before = open_descriptors();
    auto files = std::make_shared<HeldFiles>(paths);
    auto status = std::make_shared<data::RemoteSourceStatus>(nullptr);
    data::DataLease lease;
    l.handle({.kind = kind::start,
              .detail = detail::Start{"drag-1", {"text/uri-list"}, std::make_shared<BytesSource>("x"), files, status,
                                      lease}});
    files->release();
    // Hearing the DragStart proves that the offer was made, so the files are open from here on and
    // the id can be looked up.
    auto start = l.hear();
    ASSERT_TRUE(start.start() && start.start()->file_offer);
    const auto id = start.start()->file_offer->transfer_id;
    EXPECT_GE(open_descriptors(), before + paths.size()) << "the offer holds its files";
    c.end(l);
    // The end may only have sent a message or dropped a channel; the short sleep runs the loop so
    // that the link can act on it.
    l.run(base::sleep(std::chrono::milliseconds(1)));
    auto row = l.row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->phase, c.phase);
    // Exactly the earlier count: every file that the offer held must be closed, however the drag
    // ended.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(lease.is_active(), !c.lease_ends);
    // A message that is not sent can only be shown by waiting for it, hence the limit. The result
    // is nested: the timeout, the read and the end of the channel each have to be ruled out before
    // the message is looked at.
    auto told = l.run(base::timeout(std::chrono::milliseconds(200),
                                    transport::receive_decoded<fv1::FileTransferMessage>(l.control_side->receiver())));
    bool cancel_sent = told && *told && **told && (***told).has_cancel() && (***told).cancel()->transfer_id == id;
    EXPECT_EQ(cancel_sent, c.cancel_sent);
    if (c.drop_failure) EXPECT_EQ(logs.count("the dropped files were not sent", c.drop_failure), 1u);
  }
}

// A drag whose files cannot be offered is never declared to the session; one
// whose list names no file of this machine goes on with its formats.
TEST(SessionDragLink, ADragWhoseFilesCannotBeOfferedIsNeverDeclared) {
  struct Case {
    const char* name;
    bool file_transfers;
    base::Result<std::vector<std::string>, data::Status> listed;
    bool declared;
  };
  const Case cases[] = {
      {"the session takes no files", false, std::vector<std::string>{"/tmp/a.txt"}, false},
      {"the list cannot be read", true, base::make_unexpected(data::new_status(data::Code::data_loss, "bad list")),
       false},
      {"a listed file is gone", true, std::vector<std::string>{"/nonexistent/a.txt"}, false},
      {"no file of this machine", true, std::vector<std::string>{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l(c.file_transfers);
    auto status = std::make_shared<data::RemoteSourceStatus>(nullptr);
    l.handle({.kind = kind::start,
              .detail = detail::Start{"drag-1", {"text/uri-list"}, std::make_shared<BytesSource>("x"),
                                      std::make_shared<ListedFiles>(c.listed), status, data::DataLease()}});
    l.run(base::sleep(std::chrono::milliseconds(1)));
    // The source learns through its status that the drag is over, as no message about it goes to
    // the session.
    EXPECT_EQ(status->snapshot().ended, !c.declared);
    // The first message the session hears is the drag's start, or else the
    // next drag's.
    l.handle({.kind = kind::start,
              .detail = detail::Start{"drag-2", {"text/plain"}, std::make_shared<BytesSource>("y"), nullptr,
                                      std::make_shared<data::RemoteSourceStatus>(nullptr), data::DataLease()}});
    auto first = l.hear();
    ASSERT_TRUE(first.start());
    EXPECT_EQ(first.start()->drag_id, c.declared ? "drag-1" : "drag-2");
    // An empty list leaves nothing to offer, so the DragStart goes out with its formats alone.
    if (c.declared) EXPECT_FALSE(first.start()->file_offer);
  }
}

TEST(SessionDragLink, ADragEndedWhileItsFilesArePreparedSaysNothingAndOffersNothing) {
  Link l(true);
  desktop::session::filetransfer::testing::TempTree tree;
  auto files = std::make_shared<HeldFiles>(std::vector<std::string>{tree.file("a", "1")});
  auto status = std::make_shared<data::RemoteSourceStatus>(nullptr);
  data::DataLease lease;
  l.handle({.kind = kind::start,
            .detail = detail::Start{"drag-1", {"text/uri-list"}, std::make_shared<BytesSource>("x"), files, status,
                                    lease}});
  // The cancel comes while the list is still held, so the preparation resumes only after its drag
  // has ended and has to notice that by itself.
  l.handle(named(kind::cancel, "drag-1"));
  files->release();
  l.run(base::sleep(std::chrono::milliseconds(1)));
  // Only the cancel went out, and no offer was made.
  auto first = l.hear();
  // If the preparation had gone on, a DragStart could have been heard here.
  EXPECT_TRUE(first.cancel());
  EXPECT_FALSE(lease.is_active());
  // Passes both when no row was made and when one was made and then cancelled; a row in another
  // phase would mean that an offer outlived its drag.
  for (const auto& row : l.features.file_transfers()->progress_snapshot()) EXPECT_EQ(row.phase, "cancelled");
}

}  // namespace
}  // namespace app::connection
