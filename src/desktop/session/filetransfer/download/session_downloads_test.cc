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
  ASSERT_EQ(table->download_side(), side);

  auto offer = side->downloads()->register_offer(agent.offer(), false);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pair.run(fetch_manifest_and_report(*offer)));
  EXPECT_TRUE(side->lookup_download("t1"));
  auto file = resolve_offered_file(*offer, "a");
  ASSERT_TRUE(file);
  auto stored = pair.run(download_file(*file));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)->len(), 70000u);
  ASSERT_EQ(agent.seen().requests.size(), 1u);
  EXPECT_FALSE(agent.seen().requests[0].clipboard);

  // The user's cancel through the table ends the download and tells the session once.
  EXPECT_TRUE(table->cancel("t1"));
  EXPECT_FALSE((*offer)->lease().is_active());
  offer->reset();
  file = base::make_unexpected(data::new_status(Code::cancelled, ""));
  pair.run([]() -> base::Task<void> { co_await base::sleep(std::chrono::milliseconds(50)); }());
  EXPECT_EQ(agent.seen().cancels, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(table->is_ended("t1"));
}

}  // namespace
}  // namespace desktop::session::filetransfer::download
