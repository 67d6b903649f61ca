#include "desktop/session/data/clipboard/session_clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/serve/serve_data.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "desktop/session/data/testing/session_pair.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {
namespace {

namespace transport = virtualdesktop::transport;

// The first term repeats every 256 bytes, so the second adds one for each 8192-byte block to tell
// blocks apart: byte 0 is 0, byte 1 is 31, and byte 8192 is 1, because 8192 * 31 is a multiple of
// 256.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + (i >> 13));
  return s;
}

std::string contents(const StoredFormat& store) {
  // The shared pointer has a deleter that does nothing, as the caller keeps the store; it must
  // outlive this call. The bytes are copied into the string before the view goes.
  auto view = *StoredFormat::map(std::shared_ptr<const StoredFormat>(&store, [](const StoredFormat*) {}));
  return std::string(reinterpret_cast<const char*>(view.bytes().data()), view.bytes().size());
}

// Serves every data channel that arrives on `incoming` from `offers`.
base::Task<void> serve_all(base::Receiver<transport::IncomingChannel>& incoming, ServedOffers offers) {
  for (;;) {
    auto channel = co_await incoming.recv();
    if (!channel) co_return;
    // Each request runs on its own, so a long read does not hold up the next channel. `incoming`
    // is only referenced and must outlive this loop.
    base::spawn_detached(co_await base::asio::this_coro::executor, serve_data_request(std::move(*channel), offers));
  }
}

// The session's side of the clipboard channel the client opened.
std::optional<transport::Channel> accept_clipboard_channel(testing::SessionPair& s) {
  std::optional<transport::Channel> channel;
  // The state is passed as parameters instead of captured, because captures live in the lambda
  // object and not in the coroutine's frame.
  s.run([](testing::SessionPair& s, std::optional<transport::Channel>& out) -> base::Task<void> {
    auto incoming = co_await s.agent_events.incoming.recv();
    // Leaves `channel` empty if the first channel to arrive is of another type, which the callers'
    // assertions then report.
    if (!incoming || incoming->channel_type() != kClipboardChannelType) co_return;
    if (auto accepted = incoming->accept()) out.emplace(std::move(*accepted));
  }(s, channel));
  return channel;
}

TEST(SessionClipboard, CopiesTravelBothWays) {
  testing::SessionPair s;
  auto [loop_tx, loop_rx] = base::unbounded<ClipboardItem>();
  std::vector<ClipboardNotice> notices;
  auto clipboard = SessionClipboard::open(s.rt.executor(), s.client, false, loop_tx,
                                          [&](ClipboardNotice n) { notices.push_back(std::move(n)); });
  ASSERT_TRUE(clipboard);

  // The session's side of the clipboard channel.
  auto agent_channel = accept_clipboard_channel(s);
  ASSERT_TRUE(agent_channel);
  // Returns nothing because the ASSERT macros can only be used in functions returning void.
  auto say = [&](dtv1::ClipboardServerMessage m) {
    ASSERT_TRUE(s.run(transport::send_message(agent_channel->sender(), m)));
  };
  // A failed receive and a closed channel both come back as nullopt, so callers check the result
  // before using it.
  auto hear = [&] {
    auto got = s.run(transport::receive_decoded<dtv1::ClipboardClientMessage>(agent_channel->receiver()));
    return got && *got ? std::optional(std::move(**got)) : std::nullopt;
  };
  dtv1::ClipboardServerMessage status;
  status.set_status() = {true, true, {dtv1::ClipboardSelection::Clipboard}};
  say(status);
  dtv1::ClipboardServerMessage ended;
  ended.set_snapshot_ended();
  // Local copies are held until this message; without it no list would be announced below.
  say(ended);

  // A local copy: text and a 5 MiB image, read by the session byte for byte.
  const std::string image = pattern(5 * 1024 * 1024);
  // Serves the session's reads from the clipboard's own slot, so what is read is whatever the
  // channel currently offers.
  auto served = s.rt.spawn(serve_all(s.client_events.incoming, ServedOffers{(*clipboard)->offer_slot(), nullptr}));
  s.run((*clipboard)->publish_local_clipboard(
      {100, {"text/plain", "image/png"}, std::make_shared<testing::BytesSource>(image)}));
  auto announced = hear();
  ASSERT_TRUE(announced && announced->format_list());
  // The channel numbers its offers itself, from 1; the 100 given with the change is not passed on.
  EXPECT_EQ(announced->format_list()->sequence, 1u);
  EXPECT_EQ(announced->format_list()->mime_types, (std::vector<std::string>{"text/plain", "image/png"}));
  EXPECT_EQ((*clipboard)->unanswered_offer(), 1u);
  // Names offer 1 by its number. The same request is used again at the end, when that offer no
  // longer stands.
  dtv1::ClipboardSource copied{dtv1::ClipboardSelection::Clipboard, 1};
  auto read = s.run(fetch_transfer_data(s.agent, copied, "image/png", FormatBudget()));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(contents(**read), image);

  // The session's copied HTML arrives as a local source whose read is a
  // store with the right digest.
  auto html_slot = std::make_shared<ClipboardOfferSlot>();
  // Stands in for the content on the session's side. Its number must be the 7 announced below,
  // since a read asks for an offer by number.
  html_slot->current =
      OfferedClipboard{7, {"text/html"}, std::make_shared<testing::BytesSource>("<p>remote</p>"), DataLease()};
  auto agent_served = s.rt.spawn(serve_all(s.agent_events.incoming, ServedOffers{html_slot, nullptr}));
  dtv1::ClipboardServerMessage offer;
  offer.set_format_list().selection = dtv1::ClipboardSelection::Clipboard;
  offer.format_list()->sequence = 7;
  offer.format_list()->mime_types = {"text/html"};
  say(offer);
  auto answer = hear();
  ASSERT_TRUE(answer && answer->format_list_response());
  EXPECT_EQ(answer->format_list_response()->sequence, 7u);
  EXPECT_FALSE((*clipboard)->unanswered_offer());  // the session's offer supersedes ours
  // One for the status (read only), one for the snapshot's end (read and write) and one for the
  // session's offer.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(std::get<ClipboardAccess>(notices[0]), (ClipboardAccess{true, false}));
  EXPECT_EQ(std::get<ClipboardAccess>(notices[1]), (ClipboardAccess{true, true}));
  auto& ready = std::get<SessionOfferReady>(notices[2]);
  EXPECT_EQ(ready.sequence, 7u);
  auto html = s.run(ready.source->read("text/html"));
  ASSERT_TRUE(html) << html.error().message;
  EXPECT_EQ(contents(**html), "<p>remote</p>");
  // The length is 3 + 6 + 4 = 13 bytes, without the literal's closing zero.
  auto expected = *StoredFormat::from_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>("<p>remote</p>"), 13));
  EXPECT_EQ((*html)->sha256(), expected->sha256());

  // Every server message reached the loop's queue; the channel's end too.
  agent_channel->close(transport::ErrorCode::NoError);
  // Lets the reader notice the close and carry out its actions before the queue is looked at.
  s.rt.run_until_idle();
  std::vector<std::size_t> kinds;
  while (auto item = loop_rx.try_recv()) kinds.push_back(item->index());
  // Index 0 is a server message (status, snapshot's end, format list) and 1 is the channel's end,
  // which must come last.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 0, 0, 1}));
  EXPECT_FALSE(ready.lease.is_active());  // the channel's end withdrew the session's offer
  // The slot gave up offer 1 when the session's list arrived, so the request that succeeded before
  // is now turned down.
  auto stale = s.run(fetch_transfer_data(s.agent, copied, "image/png", FormatBudget()));
  EXPECT_EQ(stale.error().message, "newer content was offered");
}

TEST(SessionClipboard, ASessionsCopiedFilesComeWithTheirOfferOnlyWhenTheSessionTransfersFiles) {
  // Both rounds send the same messages, so the flag alone decides the outcome. No snapshot end is
  // sent: only local offers wait for it.
  for (bool has_transfers : {false, true}) {
    SCOPED_TRACE(has_transfers);
    testing::SessionPair s;
    auto [loop_tx, loop_rx] = base::unbounded<ClipboardItem>();
    std::vector<ClipboardNotice> notices;
    auto clipboard = SessionClipboard::open(s.rt.executor(), s.client, has_transfers, loop_tx,
                                            [&](ClipboardNotice n) { notices.push_back(std::move(n)); });
    ASSERT_TRUE(clipboard);
    auto agent_channel = accept_clipboard_channel(s);
    ASSERT_TRUE(agent_channel);
    dtv1::ClipboardServerMessage status;
    status.set_status() = {true, true, {dtv1::ClipboardSelection::Clipboard}};
    ASSERT_TRUE(s.run(transport::send_message(agent_channel->sender(), status)));
    dtv1::ClipboardServerMessage offer;
    auto& list = offer.set_format_list();
    list.selection = dtv1::ClipboardSelection::Clipboard;
    list.sequence = 3;
    list.mime_types = {"text/uri-list"};
    list.file_offer.emplace().transfer_id = "machine-copy";
    ASSERT_TRUE(s.run(transport::send_message(agent_channel->sender(), offer)));
    // In the first round the expected result is that nothing arrives, so all pending work must be
    // finished before the notices are searched.
    s.rt.run_until_idle();

    std::optional<SessionOfferReady> ready;
    for (auto& n : notices) {
      if (auto* r = std::get_if<SessionOfferReady>(&n)) ready = *r;
    }
    if (!has_transfers) {
      // The offer was still accepted by the rules; it is dropped just before the application,
      // where its lease is ended.
      EXPECT_FALSE(ready) << "nothing could read the files";
      continue;
    }
    ASSERT_TRUE(ready);
    ASSERT_TRUE(ready->file_offer);
    EXPECT_EQ(ready->file_offer->transfer_id, "machine-copy");
    EXPECT_TRUE(ready->lease.is_active());
  }
}

// Local content whose copied files are two paths.
struct CopiedPathsSource final : DataSource {
  // The test needs only the paths, so reading any format fails.
  base::Task<FormatRead> read(std::string) override {
    co_return base::make_unexpected(new_status(Code::not_found, "format not offered"));
  }
  base::Task<CopiedFilesRead> copied_files() override { co_return std::vector<std::string>{"/a", "/b"}; }
};

// Copy offers that finish one preparation each time the test lets them.
struct GatedCopyOffers final : CopyOffers {
  struct Files final : CopiedFiles {
    // The counter belongs to the enclosing object and adds up over all files it made, so that
    // object must outlive them.
    explicit Files(std::string id, int* withdrawn) : withdrawn(withdrawn) { offer.transfer_id = std::move(id); }
    const ::marquen::norla::filetransfer::v1::FileTransferOffer& announced() const override { return offer; }
    base::Result<::marquen::norla::filetransfer::v1::FileTransferOffer, Status> offer_again(const DataLease&) override {
      return offer;
    }
    void withdraw() override { ++*withdrawn; }
    ::marquen::norla::filetransfer::v1::FileTransferOffer offer;
    int* withdrawn;
  };
  base::Task<base::Result<std::shared_ptr<CopiedFiles>, Status>> offer_copied_files(std::vector<std::string> paths,
                                                                                   DataLease) override {
    // Counted before the wait at the gate, so a preparation that is abandoned there still counts
    // and uses up its number.
    const int n = ++started;
    EXPECT_EQ(paths.size(), 2u);
    (void)co_await gate_rx.recv();
    // The number in the id tells which preparation an announced file offer came from.
    co_return std::make_shared<Files>("copy-" + std::to_string(n), &withdrawn);
  }
  base::Sender<int> gate_tx;
  base::Receiver<int> gate_rx;
  int started = 0;
  int withdrawn = 0;
};

TEST(SessionClipboard, CopiedFilesAreAnnouncedOnceOfferedAndANewerCopyAbandonsTheOlderPreparation) {
  testing::SessionPair s;
  auto copies = std::make_shared<GatedCopyOffers>();
  // The gate must be connected before the first copy, as a preparation waits on it straight away.
  std::tie(copies->gate_tx, copies->gate_rx) = base::unbounded<int>();
  auto [loop_tx, loop_rx] = base::unbounded<ClipboardItem>();
  auto clipboard = SessionClipboard::open(s.rt.executor(), s.client, true, loop_tx, [](ClipboardNotice) {},
                                          FormatBudget(), copies);
  ASSERT_TRUE(clipboard);
  auto agent_channel = accept_clipboard_channel(s);
  ASSERT_TRUE(agent_channel);
  dtv1::ClipboardServerMessage status;
  status.set_status() = {true, true, {dtv1::ClipboardSelection::Clipboard}};
  ASSERT_TRUE(s.run(transport::send_message(agent_channel->sender(), status)));
  dtv1::ClipboardServerMessage ended;
  ended.set_snapshot_ended();
  ASSERT_TRUE(s.run(transport::send_message(agent_channel->sender(), ended)));
  auto hear = [&] {
    auto got = s.run(transport::receive_decoded<dtv1::ClipboardClientMessage>(agent_channel->receiver()));
    return got && *got ? std::optional(std::move(**got)) : std::nullopt;
  };

  // Two copies of files, the second while the first is still being offered:
  // only the second is announced, with its file offer and "text/uri-list".
  s.run((*clipboard)->publish_local_clipboard({1, {"text/plain"}, std::make_shared<CopiedPathsSource>()}));
  // Gives the first preparation time to reach the gate. If it were aborted before it ran, the
  // second would be counted as the first and be called "copy-1".
  s.run(base::sleep(std::chrono::milliseconds(5)));
  s.run((*clipboard)->publish_local_clipboard({2, {"text/plain"}, std::make_shared<CopiedPathsSource>()}));
  (void)copies->gate_tx.send_now(1);
  auto announced = hear();
  ASSERT_TRUE(announced && announced->format_list());
  // The first copy used up number 1 although it was never announced.
  EXPECT_EQ(announced->format_list()->sequence, 2u);
  EXPECT_EQ(announced->format_list()->mime_types, (std::vector<std::string>{"text/plain", "text/uri-list"}));
  ASSERT_TRUE(announced->format_list()->file_offer);
  EXPECT_EQ(announced->format_list()->file_offer->transfer_id, "copy-2");
  // Both preparations began, which shows that the first was abandoned midway and not skipped.
  EXPECT_EQ(copies->started, 2);

  // Content without files replaces it: the file offer goes with it.
  s.run((*clipboard)->publish_local_clipboard({3, {"text/plain"}, std::make_shared<testing::BytesSource>("x")}));
  auto plain = hear();
  ASSERT_TRUE(plain && plain->format_list());
  EXPECT_EQ(plain->format_list()->sequence, 3u);
  EXPECT_FALSE(plain->format_list()->file_offer);
  // Only "copy-2" was ever completed, so there is one withdrawal. The rules put it ahead of the
  // new list, so it has happened by the time that list is heard.
  EXPECT_EQ(copies->withdrawn, 1);
}

}  // namespace
}  // namespace desktop::session::data
