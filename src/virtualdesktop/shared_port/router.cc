/*
 * Sorts datagrams from the shared sockets into per-route queues. `route_datagram` finds a route by
 * remote address or STUN user fragment under the router's lock, then releases it before choosing
 * one of the route's queues and pushing. A reader claims a queue through `Route::claim` and drains
 * it with `take_or_arm`; sending through the claimed socket also registers the remote address,
 * which is how replies find their way back. The router holds routes weakly, and a route removes
 * its expired table entries when it is destroyed.
 */
#include "virtualdesktop/shared_port/router.h"

#include <algorithm>

namespace virtualdesktop::shared_port {

bool RouteQueue::push(std::span<const std::uint8_t> bytes, const Endpoint& source) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ring_.size() >= kCapacity) return false;
    std::vector<std::uint8_t> buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    // `assign` reuses the spare buffer's storage when it is large enough.
    buffer.assign(bytes.begin(), bytes.end());
    ring_.push_back(Datagram{std::move(buffer), source});
    wake = std::move(waker_);
    // A moved-from function has no specified value, so it is cleared by hand. This makes it one
    // wake per arming, however many datagrams follow.
    waker_ = nullptr;
  }
  // Called without the lock, since the waker may come straight back into `take_or_arm` and `mu_`
  // is not recursive.
  if (wake) wake();
  return true;
}

// The empty check and the arming happen under one lock, so a push cannot slip in between and go
// unnoticed. An empty `waker` on an empty queue also replaces whatever was armed before.
std::optional<RouteQueue::Datagram> RouteQueue::take_or_arm(const std::function<void()>& waker) {
  std::lock_guard lock(mu_);
  if (ring_.empty()) {
    waker_ = waker;
    return std::nullopt;
  }
  Datagram d = std::move(ring_.front());
  ring_.pop_front();
  return d;
}

void RouteQueue::give_back(std::vector<std::uint8_t> buffer) {
  // Clearing keeps the capacity, which is the point of the pool.
  buffer.clear();
  std::lock_guard lock(mu_);
  // Never more spares than datagrams the ring can hold.
  if (spare_.size() < kCapacity) spare_.push_back(std::move(buffer));
}

void RouteQueue::disarm() {
  // Declared before the lock so that it is destroyed after the unlock, and whatever the waker
  // captured is released outside `mu_`.
  std::function<void()> old;
  std::lock_guard lock(mu_);
  old = std::move(waker_);
  waker_ = nullptr;
}

std::size_t RouteQueue::size() const {
  std::lock_guard lock(mu_);
  return ring_.size();
}

// Classification follows RFC 7983 on the first byte. STUN answers to the
// port's own requests become observations; every other STUN message goes to
// the route of its source address, and a request from an unknown address to
// the route of its user fragment. DTLS, TURN channel data and RTP go only to
// the route of their source address.
void Router::route_datagram(std::span<const std::uint8_t> d, const Endpoint& source,
                            const Endpoint& local) {
  if (d.empty()) return;
  // Outlives the lock's block on purpose: if this becomes the last reference, `~Route` calls
  // `forget`, which takes `mu_` itself.
  std::shared_ptr<Route> route;
  {
    std::unique_lock lock(mu_);
    switch (classify_first_byte(d[0])) {
      case PacketKind::dtls:
      case PacketKind::turn_channel:
      case PacketKind::rtp:
        route = live_route_for(source);
        break;
      case PacketKind::other:
        return;
      case PacketKind::stun: {
        auto header = read_stun_header(d);
        if (!header) return;
        bool answer = (header->type & kStunClassResponse) != 0;
        if (answer && !pending_.empty()) {
          auto it = pending_.find(header->transaction);
          if (it != pending_.end()) {
            // Only the server we asked may answer; a stranger's copy leaves
            // the request waiting for the real answer.
            if (it->second.to != source) return;
            // Copied before the erase invalidates the iterator. The observation names the socket
            // the request left from, not the one the answer came in on.
            Endpoint from = it->second.local;
            pending_.erase(it);
            lock.unlock();
            observe(d, from);
            return;
          }
        }
        route = live_route_for(source);
        if (!route) {
          // Only a request may find its route by fragment; answers and indications from unknown
          // addresses are dropped.
          if (header->type & (kStunClassResponse | kStunClassIndication)) return;
          auto fragment = stun_username_fragment(d);
          if (!fragment) return;
          auto it = by_ufrag_.find(*fragment);
          if (it == by_ufrag_.end()) return;
          // The source is not registered here. Its DTLS and RTP stay unroutable until
          // `register_remote` is called for it, as happens when the route sends to it.
          route = it->second.lock();
        }
        break;
      }
    }
  }
  if (!route) return;
  auto queue = route->queue_for(local);
  if (!queue) return;
  queue->push(d, source);
}

std::shared_ptr<Route> Router::live_route_for(const Endpoint& remote) {
  auto it = by_remote_.find(remote);
  if (it == by_remote_.end()) return nullptr;
  return it->second.lock();
}

void Router::observe(std::span<const std::uint8_t> d, const Endpoint& local) {
  auto mapped = stun_mapped_address(d);
  if (!mapped) return;
  bool v6 = local.address().is_v6();
  // By now the pending entry is gone, so an answer of the wrong family ends the request without an
  // observation.
  if (mapped->address().is_v6() != v6) return;
  Observation o{*mapped, local, clock_->now()};
  (v6 ? v6_ : v4_).send(o);
}

// Add the entry before sending: an answer that finds none is routed like any other STUN message.
// It stays until the right server answers or `remove_pending` is called.
void Router::add_pending(const TransactionId& id, const Endpoint& to, const Endpoint& local) {
  std::lock_guard lock(mu_);
  pending_[id] = Pending{to, local};
}

void Router::remove_pending(const TransactionId& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

std::size_t Router::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// An address held by another live route is refused as well, while an expired holder is replaced in
// place. Known addresses are settled before the size check, so a full table does not affect them.
bool Router::register_remote(const Endpoint& remote, const std::shared_ptr<Route>& route) {
  std::lock_guard lock(mu_);
  auto it = by_remote_.find(remote);
  if (it != by_remote_.end()) {
    auto current = it->second.lock();
    if (current == route) return true;
    if (current) return false;
    it->second = route;
    return true;
  }
  if (by_remote_.size() >= kMaxRemotes) {
    std::erase_if(by_remote_, [](const auto& e) { return e.second.expired(); });
    if (by_remote_.size() >= kMaxRemotes) return false;
  }
  by_remote_.emplace(remote, route);
  return true;
}

base::WatchReceiver<std::optional<Observation>> Router::observations(bool ipv6) const {
  return (ipv6 ? v6_ : v4_).subscribe();
}

void Router::forget(const std::optional<std::string>& ufrag, const std::vector<Endpoint>& remotes) {
  std::lock_guard lock(mu_);
  // Entries of a route that is going away are expired already; only those
  // are removed, never an entry another route took over.
  if (ufrag) {
    auto it = by_ufrag_.find(*ufrag);
    if (it != by_ufrag_.end() && it->second.expired()) by_ufrag_.erase(it);
  }
  for (const auto& r : remotes) {
    auto it = by_remote_.find(r);
    if (it != by_remote_.end() && it->second.expired()) by_remote_.erase(it);
  }
}

Route::Route(std::shared_ptr<Router> router, const std::vector<std::shared_ptr<PortSocket>>& sockets,
             std::vector<StunServer> stun_servers)
    : router_(std::move(router)), stun_servers_(std::move(stun_servers)) {
  for (const auto& s : sockets) {
    auto q = std::make_shared<RouteQueue>();
    // The entry's own reference to the queue is weak; `unclaimed` keeps it alive, so datagrams
    // that arrive before the claim are not lost.
    entries_.push_back(Entry{s->local(), q, s, q});
  }
}

Route::~Route() {
  std::optional<std::string> ufrag;
  {
    std::lock_guard lock(ufrag_mu_);
    ufrag = ufrag_;
  }
  router_->forget(ufrag, remotes_);
}

void Route::set_ufrag(std::string_view ufrag) {
  // The fragment lock is released before the router's is taken. The route must already be owned by
  // a `shared_ptr`, or `weak_from_this` is empty and the fragment leads nowhere.
  std::string copy(ufrag);
  std::optional<std::string> old;
  {
    std::lock_guard lock(ufrag_mu_);
    old = std::exchange(ufrag_, copy);
  }
  auto self = weak_from_this();
  std::lock_guard lock(router_->mu_);
  if (old) {
    auto it = router_->by_ufrag_.find(*old);
    if (it != router_->by_ufrag_.end()) {
      auto holder = it->second.lock();
      if (!holder || holder.get() == this) router_->by_ufrag_.erase(it);
    }
  }
  router_->by_ufrag_[copy] = std::move(self);
}

std::optional<std::string> Route::ufrag() const {
  std::lock_guard lock(ufrag_mu_);
  return ufrag_;
}

std::vector<Endpoint> Route::local_addresses() const {
  std::vector<AddressEntry<RouteQueue>> listing;
  {
    std::lock_guard lock(entries_mu_);
    // A queue nobody has claimed yet still counts as live.
    for (const auto& e : entries_) listing.push_back({e.local, e.queue});
  }
  auto out = collect_live_socket_addresses(listing);
  dedup_socket_addresses(out);
  return out;
}

std::optional<Route::Socket> Route::claim(const boost::asio::ip::address& local_ip) {
  std::lock_guard lock(entries_mu_);
  for (auto& e : entries_) {
    if (e.local.address() != local_ip) continue;
    // The first claim gets the original queue with anything already in it. A later one gets a new
    // queue and redirects the entry, so the earlier reader receives nothing more. Ports are not
    // compared.
    auto q = std::move(e.unclaimed);
    if (!q) {
      q = std::make_shared<RouteQueue>();
      e.queue = q;
    }
    return Socket{shared_from_this(), e.socket, std::move(q)};
  }
  return std::nullopt;
}

std::shared_ptr<RouteQueue> Route::queue_for(const Endpoint& local) const {
  std::lock_guard lock(entries_mu_);
  for (const auto& e : entries_) {
    if (e.local != local) continue;
    if (auto q = e.queue.lock()) return q;
  }
  for (const auto& e : entries_) {
    if (e.local.address().is_v6() != local.address().is_v6()) continue;
    if (auto q = e.queue.lock()) return q;
  }
  return nullptr;
}

void Route::remember_remote(const Endpoint& remote) {
  {
    std::lock_guard lock(entries_mu_);
    if (std::find(remotes_.begin(), remotes_.end(), remote) != remotes_.end()) return;
  }
  // Called without `entries_mu_`, as the router takes its own lock. A refused address is not
  // noted, so the next send tries again.
  if (!router_->register_remote(remote, shared_from_this())) return;
  std::lock_guard lock(entries_mu_);
  remotes_.push_back(remote);
}

PortSocket::SendOutcome Route::Socket::send_to(std::span<const std::uint8_t> bytes,
                                               const Endpoint& to,
                                               const std::function<void()>& on_room) const {
  // Registered before the send, so that even a very fast reply finds the route.
  route->remember_remote(to);
  return socket->send_to(bytes, to, on_room);
}

void dedup_socket_addresses(std::vector<Endpoint>& addresses) {
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

}  // namespace virtualdesktop::shared_port
