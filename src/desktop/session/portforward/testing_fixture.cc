/*
 * Sets up both ends of a port forwarding test in one process: two connections joined by an
 * in-memory link, a detached task per side that answers the channels the other opens, and real
 * loopback echo servers as targets. The tasks and sockets advance only while the runtime is run,
 * so the wait functions alternate between running it and checking a condition. Session events
 * reach the test through a mutex-guarded list shared with the forwarding's callback.
 */
#include "desktop/session/portforward/testing_fixture.h"

#include <boost/asio/write.hpp>

#include <chrono>

#include "base/task.h"

namespace desktop::session::testing {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
namespace tt = transport::testing;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Offers each incoming channel to the agent. A channel that serve() hands back was not taken, and
// is refused here so that its opener gets an answer.
base::Task<void> serve_agent(base::Receiver<transport::ConnectionEvent> events,
                             std::shared_ptr<norla::testing::agent::PortForwardAgent> agent) {
  while (auto event = co_await events.recv()) {
    if (auto* incoming = std::get_if<transport::IncomingChannel>(&*event)) {
      if (auto rest = agent->serve(std::move(*incoming))) {
        rest->refuse(transport::OpenFailureReason::AdministrativelyProhibited);
      }
    }
  }
}

// What the participant does with the channels the machine opens, while
// the test keeps its forwarding.
base::Task<void> route_client(base::Receiver<transport::ConnectionEvent> events,
                              std::shared_ptr<SessionPortForwardService> service,
                              std::weak_ptr<PortForwarding> weak) {
  while (auto event = co_await events.recv()) {
    auto* incoming = std::get_if<transport::IncomingChannel>(&*event);
    if (!incoming) continue;
    // The weak pointer keeps this task from prolonging the forwarding's life: once a test resets
    // its own pointer, lock() yields null and later channels are refused.
    if (auto forwarding = weak.lock()) {
      service->serve_remote_forward_channel(forwarding, std::move(*incoming));
    } else {
      incoming->refuse(transport::OpenFailureReason::AdministrativelyProhibited);
    }
  }
}

base::Task<void> echo_connection(tcp::socket socket) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
    // The client's end of stream also arrives as an error, so it leads to the half-close below,
    // after everything read has been echoed. A failed write returns instead and drops the socket.
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kAwait);
    if (wec) co_return;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

ForwardingPair::ForwardingPair(base::testing::TestRuntime& runtime, AgentOptions options) : rt(runtime) {
  auto ex = rt.executor();
  auto [c, client_events] = tt::make_connection(ex, transport::kParticipantRole);
  auto [a, agent_events] = tt::make_connection(ex, transport::kAnsweringRole);
  client = c;
  agent = a;
  agent_side = norla::testing::agent::PortForwardAgent::create(ex, std::move(options));
  base::spawn_detached(ex, serve_agent(std::move(agent_events), agent_side));
  link = *tt::LoopbackLink::connect(ex, client, agent, 1);
  // The callback holds its own reference to the list, so an event delivered late never touches a
  // destroyed fixture.
  auto callback = std::make_shared<const std::function<void(SessionEvent)>>([e = events_](SessionEvent event) {
    std::lock_guard lock(e->mu);
    e->list.push_back(std::move(event));
  });
  auto service = std::make_shared<SessionPortForwardService>(ex);
  forwarding = *service->open_portforward_channels(client, callback);
  base::spawn_detached(ex, route_client(std::move(client_events), service, std::weak_ptr(forwarding)));
  // Lets the tasks spawned above run until nothing is ready before the test body starts.
  rt.run_until_idle();
}

ForwardingPair::~ForwardingPair() {
  // The forwarding goes first, while both connections are still open. The final run lets the
  // detached tasks react to the closing before the members are destroyed.
  forwarding.reset();
  client->close(transport::TransportError::connection_closed());
  agent->close(transport::TransportError::connection_closed());
  rt.run_until_idle();
}

std::vector<SessionEvent> ForwardingPair::events() const {
  std::lock_guard lock(events_->mu);
  return events_->list;
}

bool ForwardingPair::wait_agent(std::function<bool(const AgentRecord&)> done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds without
  // running anything.
  while (!done(agent_side->record())) {
    if (std::chrono::steady_clock::now() > until) return false;
    // When nothing was ready, this blocks for up to 5 ms of real time for socket activity, which
    // avoids a busy loop.
    if (rt.run_until_idle() == 0) rt.context().run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ForwardingPair::wait_events(std::function<bool(const std::vector<SessionEvent>&)> done,
                                 std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // events() returns a copy, so the predicate runs without the mutex held.
  while (!done(events())) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (rt.run_until_idle() == 0) rt.context().run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

tcp::endpoint start_tcp_echo(base::testing::TestRuntime& rt) {
  // Port 0 makes the system pick a free port, so the endpoint is read back before the acceptor
  // moves into its task. The acceptor already listens here, so clients may connect before that
  // task first runs.
  tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto at = acceptor.local_endpoint();
  // The acceptor is passed as a parameter, which lives in the coroutine frame; a capture would die
  // with the temporary lambda.
  base::spawn_detached(rt.executor(), [](tcp::acceptor a) -> base::Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, socket] = co_await a.async_accept(kAwait);
      if (ec) co_return;
      base::spawn_detached(ex, echo_connection(std::move(socket)));
    }
  }(std::move(acceptor)));
  return at;
}

udp::endpoint start_udp_echo(base::testing::TestRuntime& rt) {
  udp::socket socket(rt.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto at = socket.local_endpoint();
  base::spawn_detached(rt.executor(), [](udp::socket s) -> base::Task<void> {
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buffer), from, kAwait);
      if (ec) co_return;
      (void)co_await s.async_send_to(asio::buffer(buffer.data(), n), from, kAwait);
    }
  }(std::move(socket)));
  return at;
}

// Endpoints are stored as given, without checks. Tests pass listen port 0 and take the actual port
// from the reported bound endpoint.
pfv1::ForwardSpec make_spec(pfv1::ForwardDirection direction, pfv1::ForwardProtocol protocol, std::string listen,
                            std::uint32_t listen_port, std::string target, std::uint32_t target_port) {
  pfv1::ForwardSpec s;
  s.direction = direction;
  s.protocol = protocol;
  s.listen_endpoint = pfv1::Endpoint{std::move(listen), listen_port};
  s.target_endpoint = pfv1::Endpoint{std::move(target), target_port};
  return s;
}

}  // namespace desktop::session::testing
