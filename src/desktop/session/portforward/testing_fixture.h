#pragma once

// Test-only: a participant connection with its port forwarding running
// against the agent stand-in's port forwarding, over the in-memory link;
// loopback sockets on both ends.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "base/testing/test_runtime.h"
#include "desktop/session/portforward/portforward_service.h"
#include "testing/agent/port_forward_agent.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session::testing {

using AgentOptions = norla::testing::agent::PortForwardAgentOptions;
using AgentRecord = norla::testing::agent::PortForwardRecord;

class ForwardingPair {
 public:
  explicit ForwardingPair(base::testing::TestRuntime& rt, AgentOptions options = {});
  ~ForwardingPair();

  base::testing::TestRuntime& rt;
  std::shared_ptr<virtualdesktop::transport::Connection> client;
  std::shared_ptr<virtualdesktop::transport::Connection> agent;
  std::shared_ptr<norla::testing::agent::PortForwardAgent> agent_side;
  std::optional<virtualdesktop::transport::testing::LoopbackLink> link;
  std::shared_ptr<PortForwarding> forwarding;

  std::vector<SessionEvent> events() const;
  // Runs the runtime (real time, for the sockets) until the agent's record
  // satisfies `done`; false when it does not within `limit`.
  bool wait_agent(std::function<bool(const AgentRecord&)> done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_events(std::function<bool(const std::vector<SessionEvent>&)> done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Events {
    mutable std::mutex mu;
    std::vector<SessionEvent> list;
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// A TCP server on 127.0.0.1 that sends back what it receives and ends its
// side when the client ends its own; and the same for UDP datagrams.
boost::asio::ip::tcp::endpoint start_tcp_echo(base::testing::TestRuntime& rt);
boost::asio::ip::udp::endpoint start_udp_echo(base::testing::TestRuntime& rt);

pfv1::ForwardSpec make_spec(pfv1::ForwardDirection direction, pfv1::ForwardProtocol protocol, std::string listen,
                            std::uint32_t listen_port, std::string target, std::uint32_t target_port);

}  // namespace desktop::session::testing
