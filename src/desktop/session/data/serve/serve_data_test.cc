/*
 * Checks the answers a client gives on a data channel the session opens, message by message, over
 * an in-process session pair. A test puts an offer into the fixture's clipboard slot, sends one
 * request from the session's side and compares the answers, mostly folded into a short string. The
 * fixture's runtime drives both sides, so a request gets its answer only while the test runs that
 * runtime. Further tests hold a read back, close for maintenance, break the channel off midway,
 * compare raw message bytes and read the served content with the client's own fetch.
 */
#include "desktop/session/data/serve/serve_data.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "base/notify.h"
#include "base/race.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "desktop/session/data/testing/session_pair.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {
namespace {

using std::chrono_literals::operator""s;
namespace transport = virtualdesktop::transport;

using testing::BytesSource;

using HoldSlot = std::shared_ptr<std::optional<MaintenanceHold>>;
// The hold goes into a shared slot because it has to outlive this task: the registry stays closed
// until the test resets the slot or lets it go.
base::Task<void> drain_into(HoldSlot slot) { slot->emplace(co_await drain_data_operations()); }

// One client with its session and a clipboard offer to serve. The tasks below keep a reference to
// this object, so it must outlive them.
struct Served : testing::SessionPair {
  ServedOffers offers{std::make_shared<ClipboardOfferSlot>(), std::make_shared<DragTable>()};
  DataLease clipboard_lease;
  std::shared_ptr<BytesSource> source;

  // Replaces the current offer with one of sequence 4, so requests for 4 are current and those for
  // 3 are stale. The slot's mutex is taken as the serving side shares the slot. With `held` the
  // source's read does not finish by itself.
  void offer(std::string bytes, bool held = false) {
    source = std::make_shared<BytesSource>(std::move(bytes), held);
    std::lock_guard lock(offers.clipboard->mu);
    offers.clipboard->current = OfferedClipboard{4, {"text/plain", "image/png"}, source, clipboard_lease};
  }

  // The session's side: opens a data channel, sends `request` and collects
  // every answer until the client closes the channel.
  base::JoinHandle<std::vector<dtv1::DataResponse>> ask(dtv1::DataRequest request) {
    // Serves exactly one channel, so each `ask` brings its own server. It is detached since the
    // collected answers already show how the exchange ended.
    auto serve = rt.spawn([](Served& s) -> base::Task<void> {
      auto incoming = co_await s.client_events.incoming.recv();
      if (incoming) co_await serve_data_request(std::move(*incoming), s.offers);
    }(*this));
    serve.detach();
    // The lambda captures nothing and takes its state as parameters: those are kept in the
    // coroutine's frame, while captures would go with the temporary lambda before the task
    // resumes.
    return rt.spawn([](Served& s, dtv1::DataRequest request) -> base::Task<std::vector<dtv1::DataResponse>> {
      std::vector<dtv1::DataResponse> answers;
      auto channel = s.agent->open_channel(kDataChannelType);
      if (!channel) co_return answers;
      (void)co_await transport::send_message(channel->sender(), request);
      for (;;) {
        auto got = co_await transport::receive_decoded<dtv1::DataResponse>(channel->receiver());
        // A failed receive and a closed channel both end the collection, so an answer cut short
        // shows up as a shorter shape, not as an error.
        if (!got || !*got) co_return answers;
        answers.push_back(std::move(**got));
      }
    }(*this, std::move(request)));
  }
};

dtv1::DataRequest clipboard_request(std::uint64_t sequence, std::string mime = "text/plain") {
  dtv1::DataRequest r;
  r.set_clipboard().selection = dtv1::ClipboardSelection::Clipboard;
  r.clipboard()->sequence = sequence;
  r.set_mime_type(std::move(mime));
  return r;
}

// The answers in a short form: P(ending), L<n>, D<n>, E(digest ok?), X<code> <message>.
std::string shape(const std::vector<dtv1::DataResponse>& answers, const std::string& bytes = "") {
  std::string out;
  for (const auto& a : answers) {
    if (!out.empty()) out += ' ';
    // Separate tests rather than a chain, so a message that carried two of these at once would
    // show both in the shape.
    if (a.pending()) out += "P";
    if (a.length()) out += "L" + std::to_string(*a.length());
    if (a.data()) out += "D" + std::to_string(a.data()->size());
    if (a.end()) {
      Digest d{};
      SHA256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), d.data());
      // The four-iterator form compares lengths too, so a digest that is too short gives E(bad). A
      // caller expecting content must pass `bytes`, or the digest is checked against that of
      // nothing.
      out += std::equal(d.begin(), d.end(), a.end()->sha256.begin(), a.end()->sha256.end()) ? "E" : "E(bad)";
    }
    if (a.file_offer()) out += "O " + a.file_offer()->transfer_id;
    if (a.error()) out += "X" + std::to_string(a.error()->code) + " " + a.error()->message;
  }
  return out;
}

// Prepared copied files: each further offer gets the next id while the
// content's lease stands.
struct NumberedCopies final : CopiedFiles {
  ::marquen::norla::filetransfer::v1::FileTransferOffer first;
  // Counts the announced offer as the first, so the first further one is "upload-2".
  int made = 1;
  const ::marquen::norla::filetransfer::v1::FileTransferOffer& announced() const override { return first; }
  base::Result<::marquen::norla::filetransfer::v1::FileTransferOffer, Status> offer_again(
      const DataLease& lease) override {
    if (!lease.is_active()) return base::make_unexpected(new_status(Code::aborted, "the offer ended"));
    auto next = first;
    next.transfer_id = "upload-" + std::to_string(++made);
    return next;
  }
  void withdraw() override {}
};

// Each request and the whole run of answers it must get. In the expected strings X3 is
// invalid_argument, X5 not_found and X10 aborted; these refusals come after the pending answer, as
// the request was admitted.
TEST(ServeDataRequest, Answers) {
  dtv1::DataRequest no_format;
  no_format.set_clipboard().sequence = 4;
  dtv1::DataRequest files_false = clipboard_request(4);
  files_false.set_files(false);
  dtv1::DataRequest files_true = clipboard_request(4);
  files_true.set_files(true);
  dtv1::DataRequest files_of_older = clipboard_request(3);
  files_of_older.set_files(true);
  dtv1::DataRequest files_of_drag;
  files_of_drag.set_drag_id("d-1");
  files_of_drag.set_files(true);
  dtv1::DataRequest unknown_drag;
  unknown_drag.set_drag_id("d-1");
  unknown_drag.set_mime_type("text/plain");
  dtv1::DataRequest no_source;
  no_source.set_mime_type("text/plain");

  // A whole chunk must be followed by the end, not by an empty chunk. The larger content is 3 *
  // 65536 + 3392 = 200000 bytes, hence three full chunks and D3392.
  const std::string exactly_64k(65536, 'x');
  const std::string larger(200000, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    dtv1::DataRequest request;
    std::string expected;
  } cases[] = {
      {"exactly one chunk", exactly_64k, clipboard_request(4), "P L65536 D65536 E"},
      {"chunks of 64 KiB", larger, clipboard_request(4), "P L200000 D65536 D65536 D65536 D3392 E"},
      {"empty", "", clipboard_request(4), "P L0 E"},
      {"the previous sequence", "abc", clipboard_request(3), "P X10 newer content was offered"},
      {"a type not offered", "abc", clipboard_request(4, "text/html"), "P X5 format not offered"},
      {"no format", "abc", no_format, "P X3 only formats are read here"},
      {"files false", "abc", files_false, "P X3 only formats are read here"},
      {"files of the current offer", "abc", files_true, "P X5 no files were copied"},
      {"files of an older offer", "abc", files_of_older, "P X10 newer content was offered"},
      {"files of an unknown drag", "abc", files_of_drag, "P X5 no such drag"},
      {"an unknown drag", "abc", unknown_drag, "P X5 no such drag"},
      {"no source", "abc", no_source, "P X5 nothing offered to read"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair and offer per case, so no channel or lease carries over.
    Served s;
    s.offer(c.bytes);
    auto answers = s.run(s.ask(c.request).join());
    ASSERT_TRUE(answers);
    EXPECT_EQ(shape(*answers, c.bytes), c.expected);
  }
}

TEST(ServeDataRequest, EveryReadOfCopiedFilesGetsAFileOfferOfItsOwn) {
  Served s;
  s.offer("abc");
  dtv1::DataRequest files = clipboard_request(4);
  files.set_files(true);
  {
    std::lock_guard lock(s.offers.clipboard->mu);
    // Files are announced but `files` is still unset: the request is refused with
    // failed_precondition (9), not with not_found.
    s.offers.clipboard->current->has_files = true;
  }
  EXPECT_EQ(shape(*s.run(s.ask(files).join())), "P X9 the file references are not ready");
  // This type is not among the offered ones, yet the answer is 9 rather than "format not offered":
  // the check for files comes first.
  EXPECT_EQ(shape(*s.run(s.ask(clipboard_request(4, "text/uri-list")).join())),
            "P X9 files are read through their file transfer offer");
  auto copies = std::make_shared<NumberedCopies>();
  {
    std::lock_guard lock(s.offers.clipboard->mu);
    s.offers.clipboard->current->files = copies;
  }
  EXPECT_EQ(shape(*s.run(s.ask(files).join())), "P O upload-2");
  EXPECT_EQ(shape(*s.run(s.ask(files).join())), "P O upload-3");
  // Only the lease ends; the test leaves the offer in its slot. The next read must get aborted
  // instead of "upload-4".
  s.clipboard_lease.cancel();
  EXPECT_EQ(shape(*s.run(s.ask(files).join())), "P X10 the offer ended");

  // A drag's files are answered by the transfer side's drag offers: its
  // offer, or why not.
  struct OneDragOffer final : DragFileOffers {
    base::Task<base::Result<::marquen::norla::filetransfer::v1::FileTransferOffer, Status>> files_of(
        std::string drag_id) override {
      if (drag_id != "with-files") co_return base::make_unexpected(new_status(Code::not_found, "no such drag"));
      ::marquen::norla::filetransfer::v1::FileTransferOffer offer;
      offer.transfer_id = "upload-7";
      co_return offer;
    }
  };
  // Set before the next `ask`, because serve_data_request takes its own copy of `offers`; a
  // pointer put in later would not reach a server already running.
  s.offers.drag_files = std::make_shared<OneDragOffer>();
  dtv1::DataRequest drag_files;
  drag_files.set_files(true);
  drag_files.set_drag_id("plain");
  EXPECT_EQ(shape(*s.run(s.ask(drag_files).join())), "P X5 no such drag");
  drag_files.set_drag_id("with-files");
  EXPECT_EQ(shape(*s.run(s.ask(drag_files).join())), "P O upload-7");
}

TEST(ServeDataRequest, WhileClosedForMaintenanceEveryRequestIsRefusedWithoutPending) {
  Served s;
  s.offer("abc");
  auto hold = std::make_shared<std::optional<MaintenanceHold>>();
  // Run to its end before asking, so that the hold is in place when the request arrives.
  s.run(drain_into(hold));
  auto answers = s.run(s.ask(clipboard_request(4)).join());
  EXPECT_EQ(shape(*answers), "X14 the desktop is exiting for maintenance");
  // Letting the hold go admits reads again, on the same pair and with the same offer.
  hold->reset();
  EXPECT_EQ(shape(*s.run(s.ask(clipboard_request(4)).join()), "abc"), "P L3 D3 E");
}

TEST(ServeDataRequest, TheOffersEndDuringASlowReadEndsIt) {
  Served s;
  s.offer("abc", /*held=*/true);
  auto asking = s.ask(clipboard_request(4));
  s.rt.advance(1s);
  // Makes sure the read has reached the source; otherwise the cancel could be caught before the
  // read began, and the wait itself would go untested.
  ASSERT_EQ(s.source->reads.size(), 1u);
  s.clipboard_lease.cancel();
  EXPECT_EQ(shape(*s.run(asking.join())), "P X10 the offer ended");
}

TEST(ServeDataRequest, ASessionThatClosesMidwayEndsTheAnswer) {
  Served s;
  s.offer(std::string(3 << 20, 'z'));
  // Not started through `ask`, because the test must join the server to see that it ends.
  auto serve = s.rt.spawn([](Served& s) -> base::Task<void> {
    auto incoming = co_await s.client_events.incoming.recv();
    if (incoming) co_await serve_data_request(std::move(*incoming), s.offers);
  }(s));
  // Three chunks, while the batches after the first are being read.
  auto session = s.rt.spawn([](Served& s) -> base::Task<std::size_t> {
    auto channel = s.agent->open_channel(kDataChannelType);
    if (!channel) co_return 0;
    (void)co_await transport::send_message(channel->sender(), clipboard_request(4));
    std::size_t chunks = 0;
    while (chunks < 3) {
      auto got = co_await transport::receive_decoded<dtv1::DataResponse>(channel->receiver());
      if (!got || !*got) break;
      // The pending and length answers do not count. Three chunks of the 48 in 3 MiB leave most of
      // the content unsent at the close.
      if ((*got)->data()) ++chunks;
    }
    channel->close(transport::ErrorCode::Cancelled);
    co_return chunks;
  }(s));
  auto chunks = s.run(session.join());
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, 3u);
  EXPECT_TRUE(s.run(serve.join()));  // the answer ended with its reads ahead in flight
}

TEST(ServeDataRequest, ADragReadIsCountedAndRefusedOnceClosed) {
  auto source = std::make_shared<BytesSource>("abc");
  // Calls the read directly, without a channel. This first read is the one the count at the end
  // allows.
  auto read = testing::SessionPair().run(read_offered_format({"text/plain"}, source, "text/plain"));
  EXPECT_TRUE(read);
  testing::SessionPair pair;
  auto hold = std::make_shared<std::optional<MaintenanceHold>>();
  pair.run(drain_into(hold));
  auto refused = pair.run(read_offered_format({"text/plain"}, source, "text/plain"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 14);
  EXPECT_EQ(source->reads.size(), 1u);  // the refused read never reached the source
}

// The data answers are framed in place, not encoded: each must be the very
// bytes its DataResponse encodes to, whatever the lengths of its varints.
TEST(ServeDataRequest, EachDataAnswerIsTheMessageItsDataEncodesTo) {
  // Lengths around the varint limits: 127 is the largest in one byte and 128 needs two; 16384
  // needs three, and 65536 + 16383 ends in a chunk of the largest two-byte length. The last size
  // is eight whole chunks and 129 bytes.
  for (const std::size_t size : {1ul, 127ul, 128ul, 16384ul, 65536ul + 16383ul, (512ul << 10) + 129ul}) {
    SCOPED_TRACE(size);
    Served s;
    std::string bytes(size, '\0');
    // Each byte differs by 136 (mod 256) from the one 65536 before it, so a neighbouring chunk
    // repeated or swapped would change the result.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    s.offer(bytes);
    auto serve = s.rt.spawn([](Served& s) -> base::Task<void> {
      auto incoming = co_await s.client_events.incoming.recv();
      if (incoming) co_await serve_data_request(std::move(*incoming), s.offers);
    }(s));
    auto session = s.rt.spawn([](Served& s) -> base::Task<std::string> {
      auto channel = s.agent->open_channel(kDataChannelType);
      if (!channel) co_return "no channel";
      (void)co_await transport::send_message(channel->sender(), clipboard_request(4));
      std::string data;
      for (;;) {
        // Takes the raw message, since a decoded one would no longer show how it was framed.
        // Failures are returned as text, which then differs from `bytes` in the comparison below.
        auto got = co_await channel->receive_message();
        if (!got || !*got) co_return data;
        auto answer = dtv1::DataResponse::decode(**got);
        if (!answer) co_return "undecodable";
        if (!answer->data()) continue;
        if (!(answer->encode() == **got)) co_return "framed otherwise than encoded";
        data += answer->data()->as_string_view();
      }
    }(s));
    auto data = s.run(session.join());
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, bytes);
    EXPECT_TRUE(s.run(serve.join()));
  }
}

// Joins both directions: the session's agent stands in for the peer, and the stored result must
// equal the offered bytes. The content is 52 whole chunks and one of 37857 bytes.
TEST(ServeDataRequest, OurFetchReadsWhatWeServe) {
  Served s;
  // Past the serving side's 512 KiB reads ahead of the one sent (six whole
  // ones and a seventh), ending short of a whole chunk.
  std::string bytes((3 << 20) + 300001, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  s.offer(bytes);
  auto serve = s.rt.spawn([](Served& s) -> base::Task<void> {
    auto incoming = co_await s.client_events.incoming.recv();
    if (incoming) co_await serve_data_request(std::move(*incoming), s.offers);
  }(s));
  dtv1::ClipboardSource source;
  source.selection = dtv1::ClipboardSelection::Clipboard;
  // Must match the sequence `offer` sets, or the read is refused as older content.
  source.sequence = 4;
  auto got = s.run(fetch_transfer_data(s.agent, source, "text/plain", FormatBudget()));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ((*got)->length(), bytes.size());
  auto view = StoredFormat::map(*got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->bytes().data()), view->bytes().size()), bytes);
}

}  // namespace
}  // namespace desktop::session::data
