#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/task.h"
#include "virtualdesktop/shared_port/candidates.h"
#include "virtualdesktop/shared_port/port_socket.h"
#include "virtualdesktop/shared_port/router.h"

// One UDP port that the ICE traffic of several peer connections shares: a
// socket per local address, all on the same port number, each served by a
// receiver that hands datagrams to the router and a relay that wakes senders
// which found the socket full.
namespace virtualdesktop::shared_port {

inline constexpr std::size_t kReceiveBufferSize = 2048;

// One socket of the port, bound to `at` and set not to block; nothing when it
// cannot be bound (logged at debug level).
std::shared_ptr<PortSocket> bind_shared_port_socket(const base::Executor& executor, const Endpoint& at);

// A socket for each of `addresses` on `port`, in order, leaving out those
// that cannot be bound.
std::vector<std::shared_ptr<PortSocket>> bind_shared_port_sockets(
    const base::Executor& executor, const std::vector<boost::asio::ip::address>& addresses,
    std::uint16_t port);

// Binds the socket of the next address, `addresses[bound.size()]`, on
// `port` and appends it; false, appending and logging nothing, when that
// address cannot be bound or none is left.
bool bind_next_shared_port_socket(const base::Executor& executor,
                                  std::span<const boost::asio::ip::address> addresses, std::uint16_t port,
                                  std::vector<std::shared_ptr<PortSocket>>& bound);

// The sockets of the leading `addresses` that can be bound on `port`, in
// order: the first that cannot ends the list.
std::vector<std::shared_ptr<PortSocket>> collect_shared_port_sockets(
    const base::Executor& executor, std::span<const boost::asio::ip::address> addresses, std::uint16_t port);

// The addresses of one family that no socket of `existing` has yet (the port
// is not compared), in order.
std::vector<boost::asio::ip::address> collect_shared_port_addresses(
    const std::vector<boost::asio::ip::address>& addresses, bool ipv6,
    const std::vector<std::shared_ptr<PortSocket>>& existing);

// Receives every datagram of `socket` and routes it, until the router is gone
// or the socket fails.
base::Task<void> run_shared_port_receiver(std::shared_ptr<PortSocket> socket, Endpoint local,
                                          std::weak_ptr<Router> router);

// Wakes the senders that found `socket` full once it can take datagrams again.
base::Task<void> run_shared_port_writable_relay(std::shared_ptr<PortSocket> socket);

class SharedPort {
 public:
  // Binds `port` (0: one the system picks for the first address, then the
  // same on the others) on each of `local_ips`, IPv4 first, and starts each
  // socket's receiver and relay on `executor`. Nothing when no address could
  // be had.
  static std::shared_ptr<SharedPort> bind(const base::Executor& executor, std::uint16_t port,
                                          const std::vector<boost::asio::ip::address>& local_ips);
  ~SharedPort();
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;

  std::uint16_t port() const;
  std::vector<Endpoint> local_addresses() const;

  // The datagrams all sockets of the port have received and sent.
  struct Traffic {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
  };
  Traffic traffic() const;

  // The share of one peer connection; of `ice_urls` it asks the first 8
  // "stun:" servers for its public addresses.
  std::shared_ptr<Route> open_route(const std::vector<std::string>& ice_urls);

  // For each local address, in order, the public address a STUN server of
  // `route` reported for it, or nothing when none answered in time.
  base::Task<std::vector<std::optional<Endpoint>>> observe(std::shared_ptr<Route> route,
                                                           std::vector<Endpoint> locals);

  const std::shared_ptr<Router>& router() const { return router_; }

 private:
  SharedPort(base::Executor executor, std::shared_ptr<Router> router,
             std::vector<std::shared_ptr<PortSocket>> sockets);
  std::shared_ptr<PortSocket> socket_at(const Endpoint& local) const;

  base::Executor executor_;
  std::shared_ptr<Router> router_;
  std::vector<std::shared_ptr<PortSocket>> sockets_;
  std::vector<base::JoinHandle<void>> tasks_;
};

// The shared port as the "[sessions] udp_port" setting asks for it, on every
// address of the machine's interfaces (loopback ones only when asked, as for
// the WebRTC stack). Nothing without the setting, or when no address can have
// the port: each peer connection then binds sockets of its own.
std::shared_ptr<SharedPort> bind_shared_port(const base::Executor& executor,
                                             std::optional<std::uint16_t> udp_port,
                                             bool include_loopback = false);

// The candidates of one peer connection on the shared port: a host candidate
// per local address of its route, then a server-reflexive one for the first
// IPv4 and the first IPv6 address whose public address differs from every
// local one. Each line goes to `push` as soon as it is known.
base::Task<void> gather_shared_port_candidates(std::shared_ptr<SharedPort> port,
                                               std::shared_ptr<Route> route,
                                               std::function<void(std::string)> push);

}  // namespace virtualdesktop::shared_port
