#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/watch.h"
#include "virtualdesktop/shared_port/candidates.h"
#include "virtualdesktop/shared_port/port_socket.h"
#include "virtualdesktop/shared_port/stun.h"

// Which peer connection a datagram on the shared UDP port belongs to.
namespace virtualdesktop::shared_port {

class Route;

// Datagrams received for one route on one socket, waiting for the route's
// reader (the WebRTC stack's socket). Bounded: a full queue drops new
// datagrams. Buffers handed back are reused, so a steady flow allocates
// nothing.
class RouteQueue {
 public:
  static constexpr std::size_t kCapacity = 512;

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    Endpoint source;
  };

  // Copies one datagram in; false when the queue is full. Wakes the reader
  // after the lock is released.
  bool push(std::span<const std::uint8_t> bytes, const Endpoint& source);
  // The oldest datagram, or nothing; then `waker` is kept and called after
  // the next push.
  std::optional<Datagram> take_or_arm(const std::function<void()>& waker);
  // Returns an emptied buffer to the pool.
  void give_back(std::vector<std::uint8_t> buffer);
  // Forgets the stored waker; the reader is going away.
  void disarm();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Datagram> ring_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::function<void()> waker_;
};

// The reflexive address a STUN server reported for one of our sockets.
struct Observation {
  Endpoint public_address;
  Endpoint local;
  base::Clock::time_point at;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// The tables of the shared port: routes by ICE user fragment and by remote
// address, and the port's own pending STUN requests. Routes are held weakly;
// each route holds the router.
class Router : public std::enable_shared_from_this<Router> {
 public:
  explicit Router(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  // Delivers one received datagram (see the .cc for the rules); never fails,
  // a datagram that belongs nowhere is dropped without a trace.
  void route_datagram(std::span<const std::uint8_t> d, const Endpoint& source,
                      const Endpoint& local);

  // A request of the port's own, sent from `local` to `to`.
  void add_pending(const TransactionId& id, const Endpoint& to, const Endpoint& local);
  void remove_pending(const TransactionId& id);
  std::size_t pending_count() const;

  // Replies from `remote` go to `route` from now on, unless a live route
  // already has that address. False when the table is full of live routes.
  bool register_remote(const Endpoint& remote, const std::shared_ptr<Route>& route);

  // The latest observation of an IPv4 or an IPv6 local address.
  base::WatchReceiver<std::optional<Observation>> observations(bool ipv6) const;

  // Bound on the remote-address table; beyond it, dead entries are swept and
  // new addresses refused.
  static constexpr std::size_t kMaxRemotes = 4096;

 private:
  friend class Route;
  std::shared_ptr<Route> live_route_for(const Endpoint& remote);  // lock held
  void observe(const std::span<const std::uint8_t> d, const Endpoint& local);
  void forget(const std::optional<std::string>& ufrag, const std::vector<Endpoint>& remotes);

  struct Pending {
    Endpoint to;
    Endpoint local;
  };

  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  // Looked up by a view into the received datagram, without a copy.
  struct FragmentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::weak_ptr<Route>, FragmentHash, std::equal_to<>> by_ufrag_;
  std::map<Endpoint, std::weak_ptr<Route>> by_remote_;
  std::map<TransactionId, Pending> pending_;
  base::WatchSender<std::optional<Observation>> v4_{std::nullopt};
  base::WatchSender<std::optional<Observation>> v6_{std::nullopt};
};

// The share of the port that one peer connection uses: one receive queue per
// socket of the port, its ICE user fragment, and the remote addresses it
// talks to.
class Route : public std::enable_shared_from_this<Route> {
 public:
  Route(std::shared_ptr<Router> router, const std::vector<std::shared_ptr<PortSocket>>& sockets,
        std::vector<StunServer> stun_servers);
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // The fragment that STUN requests from unknown addresses are routed by;
  // the route set last wins a fragment. The old fragment is given up unless
  // another route has taken it meanwhile.
  void set_ufrag(std::string_view ufrag);
  std::optional<std::string> ufrag() const;

  // The local addresses of the sockets whose queue is still read, in order,
  // without adjacent repeats.
  std::vector<Endpoint> local_addresses() const;

  // Where the route's reader on one socket takes datagrams from and sends
  // them. Several claims of one address: the latest gets the datagrams.
  struct Socket {
    std::shared_ptr<Route> route;
    std::shared_ptr<PortSocket> socket;
    std::shared_ptr<RouteQueue> queue;

    PortSocket::SendOutcome send_to(std::span<const std::uint8_t> bytes, const Endpoint& to,
                                    const std::function<void()>& on_room) const;
  };
  std::optional<Socket> claim(const boost::asio::ip::address& local_ip);

  // The STUN servers this route's peer connection was given.
  const std::vector<StunServer>& stun_servers() const { return stun_servers_; }
  const std::shared_ptr<Router>& router() const { return router_; }

 private:
  friend class Router;
  struct Entry {
    Endpoint local;
    std::weak_ptr<RouteQueue> queue;
    std::shared_ptr<PortSocket> socket;
    std::shared_ptr<RouteQueue> unclaimed;  // held until the reader claims it
  };
  // The queue for a datagram that arrived on `local`: the entry of that
  // address, else the first of the same family.
  std::shared_ptr<RouteQueue> queue_for(const Endpoint& local) const;
  void remember_remote(const Endpoint& remote);

  std::shared_ptr<Router> router_;
  std::vector<StunServer> stun_servers_;
  mutable std::mutex ufrag_mu_;
  std::optional<std::string> ufrag_;
  mutable std::mutex entries_mu_;
  std::vector<Entry> entries_;
  std::vector<Endpoint> remotes_;  // under entries_mu_
};

// An entry of a socket listing: an address and the thing that must still
// live for it to count.
template <typename T>
struct AddressEntry {
  Endpoint local;
  std::weak_ptr<T> alive;
};

template <typename T>
std::vector<Endpoint> collect_live_socket_addresses(const std::vector<AddressEntry<T>>& entries) {
  std::vector<Endpoint> out;
  for (const auto& e : entries) {
    if (!e.alive.expired()) out.push_back(e.local);
  }
  return out;
}

// Removes every address equal to the one before it.
void dedup_socket_addresses(std::vector<Endpoint>& addresses);

}  // namespace virtualdesktop::shared_port
