// The download side inside a session's transfer table, with the table's own
// transfer task reading the control channel.

#include "desktop/session/filetransfer/download/session_downloads.h"

#include <gtest/gtest.h>

#include "desktop/session/data/testing/session_pair.h"
#include "desktop/session/filetransfer/control/transfer_task.h"
#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "testing/agent/file_offer_agent.h"

namespace desktop::session::filetransfer::download {
namespace {

// Runs one download end to end: the agent answers on its side while the spawned transfer task
// reads the channel's receiver and the table sends on the same channel. The manifest has to be
// fetched before the file is resolved, and the cancel comes last because it ends the offer's
// lease.
TEST(SessionDownloadsTest, DownloadsRunThroughTheSessionsTransferTable) {
  data::testing::SessionPair pair;
  testing_agent::FileOfferAgent agent("t1");
  agent.add_file("a", "", "a.txt", std::string(70000, 'q'));
  auto serving = pair.rt.spawn(agent.serve(pair.agent_events.incoming));
  auto channel = pair.client->open_channel("marquen.norla.filetransfer.v1");
  ASSERT_TRUE(channel);
  TransferProgress progress("generation", pair.rt.clock());
  auto table = TransferTable::create(pair.rt.executor(), pair.client, channel->sender(), progress);
  auto task = pair.rt.spawn(run_transfer_task(channel->take_receiver(), table));
  auto side = SessionDownloads::install(table);
  // The later cancel goes to the table, not to the side, so it reaches the download only through
  // this installed pointer.
  ASSERT_EQ(table->download_side(), side);

  auto offer = side->downloads()->register_remote_offer(agent.offer(), false);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pair.run(fetch_manifest_and_report(*offer)));
  EXPECT_TRUE(side->lookup_download("t1"));
  auto file = resolve_offered_file(*offer, "a");
  ASSERT_TRUE(file);
  auto stored = pair.run(download_file(*file));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)->len(), 70000u);
  // The whole 70000 byte file came from a single request.
  ASSERT_EQ(agent.seen().requests.size(), 1u);
  EXPECT_FALSE(agent.seen().requests[0].clipboard);

  // The user's cancel through the table ends the download and tells the session once.
  EXPECT_TRUE(table->cancel("t1"));
  EXPECT_FALSE((*offer)->lease().is_active());
  // The offer and the file are let go before the count is checked, so a cancel sent by their
  // release would show up as a second entry.
  offer->reset();
  file = base::make_unexpected(data::new_status(Code::cancelled, ""));
  // The cancel travels to the agent asynchronously; the pause lets it, and any duplicate, arrive
  // before the list is compared.
  pair.run([]() -> base::Task<void> { co_await base::sleep(std::chrono::milliseconds(50)); }());
  EXPECT_EQ(agent.seen().cancels, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(table->is_ended("t1"));
}

// Follows transfer ids through their states: taken by a remote offer, taken by a local one, ended,
// and finally refused because the channel closed. The order matters, since each step builds on the
// ids left by the one before.
TEST(SessionDownloadsTest, LocalAndRemoteOffersNeverShareAnId) {
  data::testing::SessionPair pair;
  auto channel = pair.client->open_channel("marquen.norla.filetransfer.v1");
  ASSERT_TRUE(channel);
  TransferProgress progress("generation", pair.rt.clock());
  auto table = TransferTable::create(pair.rt.executor(), pair.client, channel->sender(), progress);
  auto side = SessionDownloads::install(table);
  auto offer_of = [](std::string id) {
    pb::FileTransferOffer o;
    o.transfer_id = std::move(id);
    o.entry_count = 1;
    o.total_size_bytes = 3;
    return o;
  };
  // A session offer under the next local id: the local side takes the one after.
  auto remote = side->downloads()->register_remote_offer(offer_of("upload-1"), false);
  ASSERT_TRUE(remote);
  EXPECT_EQ(table->new_upload_id(), "upload-2");

  table->insert_local_offer("upload-2", LocalOffer{});
  // The last two rows send equal offers under an id already registered; only strict differs.
  // Without it the caller gets the existing offer back, with it the repeat is refused.
  struct Case {
    std::string id;
    bool strict;
    int code;
    const char* text;
  } cases[] = {
      {"upload-2", false, 6, "the transfer id belongs to a local offer"},
      {"upload-1", false, 0, nullptr},  // the same offer again
      {"upload-1", true, 6, "the transfer offer changed"},
  };
  for (const auto& c : cases) {
    auto r = side->downloads()->register_remote_offer(offer_of(c.id), false, c.strict);
    // A null text marks the row that must succeed, and must return the same offer object as the
    // first registration.
    if (!c.text) {
      EXPECT_TRUE(r && *r == *remote) << c.id;
      continue;
    }
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().code, c.code) << c.id;
    EXPECT_EQ(r.error().message, c.text) << c.id;
  }
  EXPECT_TRUE(table->end_local_offer("upload-2", data::new_status(Code::cancelled, "done")));
  // An ended id stays taken: upload-2 is still refused, now with the text for an ended transfer
  // instead of the one for a local offer.
  auto ended = side->downloads()->register_remote_offer(offer_of("upload-2"), false);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "the transfer ended");
  // A malformed offer on a table whose channel ended reports the end first.
  table->set_closed();
  auto bad = offer_of("x");
  // An entry count of zero makes the offer malformed, so two refusals apply and the message shows
  // which check ran first.
  bad.entry_count = 0;
  auto closed = side->downloads()->register_remote_offer(bad, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the file channel ended");
}

}  // namespace
}  // namespace desktop::session::filetransfer::download
