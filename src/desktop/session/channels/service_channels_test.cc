/*
 * Checks the announced channel names against the transport's catalogue, and runs an rpc client
 * over two connections joined in memory. In the second test the agent's side is played by hand: it
 * accepts the channel, decodes one call, answers it and closes, which shows both how a call
 * succeeds and how a waiting one fails.
 */
#include "desktop/session/channels/service_channels.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "google/protobuf/duration.pb.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
namespace rpc = virtualdesktop::rpc;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace rv1 = ::marquen::norla::rpc::v1;

// The count pins the list, so a type added to the catalogue or taken from it shows up here. The
// terminal type must be known to the catalogue yet absent from the names.
TEST(SeamlessChannelNames, EveryCatalogueTypeButTheTerminal) {
  const auto names = seamless_channel_names();
  ASSERT_EQ(names.size(), 25u);
  EXPECT_EQ(names.front(), "marquen.norla.virtualdesktop.display.v1");
  EXPECT_EQ(names.back(), "marquen.norla.session.v1");
  const auto catalogue = transport::SessionChannelTypes::shared();
  for (const auto& name : names) EXPECT_TRUE(catalogue->lookup(name)) << name;
  EXPECT_TRUE(catalogue->lookup("marquen.norla.terminal.v1"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "marquen.norla.terminal.v1"), 0);
  // Names are matched whole and exactly.
  for (const char* near : {"marquen.norla.Session.v1", "marquen.norla.session.v2", "marquen.norla.session.v1 ",
                           "marquen.norla.portforward"}) {
    // A different case, another version, a trailing space and a bare prefix must each miss.
    EXPECT_FALSE(catalogue->lookup(near)) << near;
  }
}

TEST(SpawnRpcClient, CallsTravelTheChannelAndFailWhenItEnds) {
  TestRuntime rt;
  auto ex = rt.executor();
  auto [client_conn, ce] = tt::make_connection(ex, transport::kParticipantRole);
  auto [agent_conn, ae] = tt::make_connection(ex, transport::kAnsweringRole);
  // Each side's events are relayed to the other side's connection, so the channel the client opens
  // turns up in the agent's `incoming`.
  auto client_relay = tt::relay_events(ex, std::move(ce), agent_conn);
  auto agent_relay = tt::relay_events(ex, std::move(ae), client_conn);
  auto link = *tt::LoopbackLink::connect(ex, client_conn, agent_conn, 1);

  constexpr std::string_view kMethod = "/marquen.norla.portforward.v1.PortForwardService/CreateForward";
  auto client = spawn_rpc_client(ex, *client_conn->open_channel("marquen.norla.portforward.v1.PortForwardService"));
  using Duration = ::google::protobuf::Duration;
  // Two calls wait at once on one channel, told apart by their request ids; the durations 3 and 4
  // are just payloads.
  auto answered = rt.spawn(client.call<Duration>(kMethod, Duration{3, 0}));
  auto pending = rt.spawn(client.call<Duration>(kMethod, Duration{4, 0}));
  // Lets the client's task open the way and send before the agent looks, because try_recv below
  // does not wait.
  rt.run_until_idle();

  auto server = std::move(*agent_relay.incoming.try_recv()->accept());
  auto first = rt.run(transport::receive_decoded<rv1::ClientMessage>(server.receiver()));
  // Checked layer by layer before use: the wait, the receive, the presence of a message, and that
  // it is a call.
  ASSERT_TRUE(first && *first && **first && (**first)->call());
  EXPECT_EQ((**first)->call()->method, kMethod);
  rv1::ServerMessage result;
  // Echoing the request id is what ties the answer to the first call and leaves the second one
  // waiting.
  result.set_call_result().request_id = (**first)->call()->request_id;
  std::get_if<rv1::CallResult>(&result.message)->set_payload(Duration{30, 0}.encode());
  ASSERT_TRUE(*rt.run(transport::send_message(server.sender(), result)));
  auto got = **rt.run(answered.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seconds, 30);

  // The agent goes away without answering the second call.
  server.close(transport::ErrorCode::NoError);
  auto lost = **rt.run(pending.join());
  // The waiting call must end with a failure when the channel closes, not hang.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), rpc::connection_lost_status());
}

}  // namespace
}  // namespace desktop::session
