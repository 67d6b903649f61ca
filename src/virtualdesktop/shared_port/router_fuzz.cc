// Feeds arbitrary datagrams to a router with two routes, a known remote
// address and a pending request of its own; nothing may read out of bounds
// and no queue may grow beyond its bound.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "virtualdesktop/shared_port/router.h"
#include "virtualdesktop/shared_port/stun.h"

using namespace virtualdesktop::shared_port;
namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  static const Endpoint local4(ip::make_address("10.0.0.1"), 40000);
  static const Endpoint local6(ip::make_address("2001:db8::1"), 40000);
  static const Endpoint peer(ip::make_address("192.0.2.10"), 5000);
  static const Endpoint server(ip::make_address("192.0.2.99"), 3478);
  static std::vector<std::shared_ptr<PortSocket>> sockets{
      std::make_shared<PortSocket>(ip::udp::socket(io), boost::asio::posix::stream_descriptor(io), local4),
      std::make_shared<PortSocket>(ip::udp::socket(io), boost::asio::posix::stream_descriptor(io), local6)};

  auto router = std::make_shared<Router>(std::make_shared<base::RealClock>());
  auto a = std::make_shared<Route>(router, sockets, std::vector<StunServer>{});
  auto b = std::make_shared<Route>(router, sockets, std::vector<StunServer>{});
  a->set_ufrag("ua");
  b->set_ufrag("ub");
  auto qa = a->claim(local4.address());
  auto qb = b->claim(local6.address());
  router->register_remote(peer, a);
  // The pending request takes its id from the input, so that answers match it.
  TransactionId id{};
  for (std::size_t i = 0; i < id.size() && 8 + i < size; ++i) id[i] = data[8 + i];
  router->add_pending(id, server, local4);

  std::span<const std::uint8_t> d(data, size);
  // The first input byte picks who sent it and where it arrived.
  std::uint8_t pick = size ? data[size - 1] : 0;
  const Endpoint& from = (pick & 1) ? peer : (pick & 2) ? server : local6;
  const Endpoint& at = (pick & 4) ? local6 : local4;
  router->route_datagram(d, from, at);
  (void)stun_mapped_address(d);
  (void)stun_username_fragment(d);
  if (qa->queue->size() > RouteQueue::kCapacity || qb->queue->size() > RouteQueue::kCapacity) __builtin_trap();
  return 0;
}
