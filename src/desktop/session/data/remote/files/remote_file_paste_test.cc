// Pastes of a session's copied files, against the file-offering agent that
// answers every paste with an offer of its own.

#include "desktop/session/data/remote/files/remote_file_paste.h"

#include <gtest/gtest.h>

#include "desktop/session/data/serve/serve_data.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"

namespace desktop::session::data::remote_files {
namespace {

namespace ft = virtualdesktop::filetransfer;

// What the agent's copied files are offered again as; a stand-in that
// repeats its answer plays a faulty session.
class Repeating final : public CopiedFiles {
 public:
  // `offer` is kept for the object's life and serves both as the announced offer and as the answer
  // to offer_again().
  explicit Repeating(fv1::FileTransferOffer offer) : offer_(std::move(offer)) {}
  const fv1::FileTransferOffer& announced() const override { return offer_; }
  // Hands back the announced offer unchanged, whatever the lease says, so a paste gets a transfer
  // id it has seen before and has to refuse it.
  base::Result<fv1::FileTransferOffer, Status> offer_again(const DataLease&) override { return offer_; }
  void withdraw() override {}

 private:
  fv1::FileTransferOffer offer_;
};

// A copy of two top-level files, "a" and "b", with the session side served in the same process.
// The paste fetches its own offer through a data request, which other_channels answers from
// `slot`, while the copy's manifest is bound to `offer` beforehand. A test may pass its own
// CopiedFiles to control what offer_again() returns.
struct PasteFixture : dl::testing::DownloadFixture {
  std::shared_ptr<dl::RemoteOffer> offer;  // the copy's own
  std::shared_ptr<CopySource> source = std::make_shared<CopySource>();
  std::shared_ptr<ClipboardOfferSlot> slot = std::make_shared<ClipboardOfferSlot>();
  std::shared_ptr<RemoteFilePaste> paste;
  std::size_t data_requests = 0;

  explicit PasteFixture(std::shared_ptr<CopiedFiles> again = nullptr) {
    agent.add_file("a", "", "a.txt", "alpha");
    agent.add_file("b", "", "b.txt", "beta");
    // Counts the channels handed to it before serving them from `slot`, so data_requests tells how
    // many times the pastes asked for an offer. The slot is still empty at this point and is
    // filled below, before a paste begins.
    other_channels = [this](virtualdesktop::transport::IncomingChannel channel, const base::Executor& ex) {
      ++data_requests;
      base::spawn_detached(ex, serve_data_request(std::move(channel), ServedOffers{slot, nullptr}));
    };
    start();
    offer = register_remote_offer();
    auto copied = ft::FileManifest::build(agent.offer(), agent.entries(), ft::kNoEntryLimit);
    EXPECT_TRUE(copied);
    // The copy's own manifest is bound to its offer by its maker.
    EXPECT_TRUE(dl::bind_copied_manifest(*offer, *copied, nullptr));
    // The default answers through an agent copied from the fixture's own. The tests read
    // offers_again from `agent`, so they depend on that copy reporting into the same record.
    if (!again) again = std::make_shared<testing_agent::CopiedAgentFiles>(std::make_shared<testing_agent::FileOfferAgent>(agent));
    // The slot and the clipboard source below carry the same sequence, 1, so the paste's request
    // names the copy that the slot holds.
    slot->current = OfferedClipboard{1, {"text/uri-list"}, nullptr, DataLease(), true, again};
    dtv1::ClipboardSource clipboard;
    clipboard.selection = dtv1::ClipboardSelection::Clipboard;
    clipboard.sequence = 1;
    paste = RemoteFilePaste::create(pair.rt.executor(), source, nullptr, *copied, offer,
                                    PasteOrigin{pair.client, clipboard, table});
  }

  // Reads from the end of what it has until a read comes back empty, which marks the end of the
  // file. If the first read brings the five bytes of "alpha", the second asks at offset 5 and gets
  // none. An error discards the bytes read so far.
  base::Result<std::string, Status> read_whole(DataSource& delivery, const std::string& id) {
    auto reader = delivery.open_file(id);
    if (!reader) return base::make_unexpected(reader.error());
    std::string out;
    for (;;) {
      auto bytes = run((*reader)->read_at(out.size(), 65536));
      if (!bytes) return base::make_unexpected(bytes.error());
      if (bytes->empty()) return out;
      out += bytes->as_string_view();
    }
  }
};

// Runs two deliveries of one copy side by side: the first reads "a" and is accepted, the second
// reads "b" and is cancelled. Their ids must differ and neither answer may touch the other's
// transfer.
TEST(RemoteFilePasteTest, EveryPasteAsksForAnOfferOfItsOwnAndReadsThroughIt) {
  PasteFixture f;
  auto first = f.paste->begin_delivery();
  auto second = f.paste->begin_delivery();
  // Opened before anything was asked: the copy's manifest lists the files.
  auto early = first->open_file("a");
  ASSERT_TRUE(early);
  std::vector<std::uint8_t> out(65536);
  EXPECT_FALSE((*early)->read_ready(0, out)) << "nothing is there before the paste has its offer";
  EXPECT_EQ(f.read_whole(*first, "a"), "alpha");
  // Once stored, the reader opened early finds the bytes without waiting.
  auto ready = (*early)->read_ready(0, out);
  ASSERT_TRUE(ready && *ready);
  // **ready is the number of bytes put into `out`, 5 for "alpha", so no more than that of the
  // 65536-byte buffer is compared.
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**ready)), "alpha");
  EXPECT_EQ(f.read_whole(*first, "a"), "alpha");
  EXPECT_EQ(f.read_whole(*second, "b"), "beta");
  // Preparing after a read must find the offer that the read already fetched, so the count checked
  // next stays at 2.
  ASSERT_TRUE(f.run(second->files_ready()));
  EXPECT_EQ(f.data_requests, 2u) << "one request per paste, shared by its reads";
  auto seen = f.agent.seen();
  // The ids follow the order in which the deliveries first needed an offer: the read through
  // `first` got t1-2, then the one through `second` got t1-3.
  EXPECT_EQ(seen.offers_again, (std::vector<std::string>{"t1-2", "t1-3"}));
  EXPECT_EQ(seen.manifest_reads, 0u) << "the copy's manifest serves every paste";
  ASSERT_EQ(seen.requests.size(), 2u);
  EXPECT_TRUE(seen.requests[0].clipboard);

  first->delivered(DeliveryOutcome::accepted);
  second->delivered(DeliveryOutcome::cancelled);
  // The result and the cancel are sent by separate detached work, so the loop goes on until both
  // have arrived, for at most 50 rounds.
  for (int i = 0; i < 50 && (f.agent.seen().results.empty() || f.agent.seen().cancels.empty()); ++i) f.settle();
  seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.results[0].transfer_id, "t1-2");
  EXPECT_EQ(seen.results[0].file_ids, (std::vector<std::string>{"a"}));
  // "b" belongs to the copy but was never read through this delivery, so the accepted paste
  // reports it as skipped.
  EXPECT_EQ(seen.results[0].skipped_file_ids, (std::vector<std::string>{"b"}));
  EXPECT_EQ(seen.cancels, (std::vector<std::string>{"t1-3"}));
  // An answered delivery is over: opening a file fails at once, even one that it read before.
  auto ended = second->open_file("b");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, 1);
  EXPECT_EQ(ended.error().message, "this file paste ended");
}

// The repeated offer has the id "t1", which is the copy's own, so the paste cannot tell its
// transfer from the earlier one and must fail.
TEST(RemoteFilePasteTest, AnOfferThatRepeatsThePreviousPasteFailsEveryUseOfThatPaste) {
  PasteFixture f(std::make_shared<Repeating>(testing_agent::FileOfferAgent("t1").offer()));
  auto delivery = f.paste->begin_delivery();
  // An id outside the copy's manifest is refused on opening, without an offer of the paste's own.
  auto unknown = delivery->open_file("zzz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 5);
  EXPECT_EQ(unknown.error().message, "the file was not copied");
  auto prepared = f.run(delivery->files_ready());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, 15);
  EXPECT_EQ(prepared.error().message, "a new file paste reused the previous operation");
  // Opening "a" may succeed, since the manifest lists it; read_whole() returns the error from
  // either step, so the check holds in both cases.
  auto read = f.read_whole(*delivery, "a");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "a new file paste reused the previous operation");
  EXPECT_EQ(f.data_requests, 1u) << "a failed fetch is kept, not asked again";
  // Declined, a paste that has no offer tells the session nothing.
  delivery->delivered(DeliveryOutcome::cancelled);
  // Gives a wrongly sent cancel time to arrive before the list is checked for being empty.
  f.settle();
  EXPECT_TRUE(f.agent.seen().cancels.empty());
}

TEST(RemoteFilePasteTest, ADeliveryOfAnEndedCopyStartsEnded) {
  PasteFixture f;
  // The paste shares this source record, so cancelling the lease here reaches it before the
  // delivery is made.
  f.source->lease.cancel();
  auto delivery = f.paste->begin_delivery();
  auto prepared = f.run(delivery->files_ready());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "this file paste ended");
  // The end is noticed before a request goes out, so the session is not asked at all.
  EXPECT_EQ(f.data_requests, 0u);
}

}  // namespace
}  // namespace desktop::session::data::remote_files
