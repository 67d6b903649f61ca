/*
 * Binds one UDP port number on several local addresses and feeds what arrives there to a Router,
 * while the same sockets ask STUN servers for their public addresses. SharedPort::bind settles the
 * port number and opens the sockets, and the constructor then starts a receiver and a writable
 * relay for each of them. Receivers hold the router weakly and pass it each datagram. observe
 * registers its transaction ids with that router, sends Binding requests, and reads the answers
 * from the router's observation channels. gather_shared_port_candidates pushes the host candidates
 * first and adds the reflexive ones once observe returns.
 */
#include "virtualdesktop/shared_port/shared_port.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/race.h"
#include "platform/network_addresses.h"
#include "virtualdesktop/shared_port/udp_buffers.h"

namespace virtualdesktop::shared_port {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "virtualdesktop_transport::shared_port";

// When the port's own Binding requests go out, counted from the first, and
// when an unanswered one is given up (RFC 5389 retransmits from 500 ms on).
constexpr std::array<base::Clock::duration, 3> kStunSends{0ms, 500ms, 1500ms};
// Counted from the first send, like the sends themselves, so the last request at 1500 ms still has
// 1500 ms to be answered.
constexpr base::Clock::duration kStunGiveUp = 3000ms;
// Applies to each name separately, and the names are looked up in turn: three that hang hold up
// the first Binding request by about 6000 ms.
constexpr base::Clock::duration kResolveLimit = 2000ms;

// The brackets keep an IPv6 address's own colons apart from the one before the port, as in
// [::1]:5000.
std::string text_of(const Endpoint& e) {
  auto a = e.address();
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(e.port())
                   : a.to_string() + ":" + std::to_string(e.port());
}

TransactionId new_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // Without the system's random source the id still must not repeat.
    static std::atomic<std::uint64_t> counter{0};
    // The counter separates ids made within one clock tick, and the clock separates those of
    // different runs.
    std::uint64_t n = counter.fetch_add(1) ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Fills the first eight bytes, low byte first, so n = 0x0102 gives id[0] = 2 and id[1] = 1.
    // The remaining bytes stay zero from the initialisation.
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return id;
}

// The STUN servers as addresses; names are looked up, each within a limit.
base::Task<std::vector<Endpoint>> resolve(const std::vector<StunServer>& servers) {
  std::vector<Endpoint> out;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& s : servers) {
    base::error_code ec;
    // A host that is already a literal address skips the lookup and its time limit.
    auto ip = asio::ip::make_address(s.host, ec);
    if (!ec) {
      out.emplace_back(ip, s.port);
      continue;
    }
    asio::ip::udp::resolver resolver(ex);
    // The host and port are taken by value so that the coroutine's own frame holds them while the
    // lookup is suspended. The resolver is a reference to the local above, which outlives the
    // await.
    auto lookup = [](asio::ip::udp::resolver& r, std::string host,
                     std::string port) -> base::Task<asio::ip::udp::resolver::results_type> {
      base::error_code ec;
      // A failed lookup does not throw: it gives an empty result list, which adds no server.
      auto found = co_await r.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
      co_return found;
    };
    auto found = co_await base::timeout(kResolveLimit, lookup(resolver, s.host, std::to_string(s.port)));
    if (!found) {
      base::log::debug(kTarget, "a STUN server name that does not resolve", {{"host", s.host}});
      continue;
    }
    // A name can yield addresses of both families; observe pairs each with local addresses of its
    // own family.
    for (const auto& entry : *found) out.push_back(entry.endpoint());
  }
  co_return out;
}

}  // namespace

namespace {

// One socket of the port bound to `at` and set not to block, or why it
// cannot be had.
base::Result<std::shared_ptr<PortSocket>, base::error_code> open_port_socket(const base::Executor& executor,
                                                                              const Endpoint& at) {
  asio::ip::udp::socket socket(executor);
  base::error_code ec;
  socket.open(at.protocol(), ec);
  // Has to be set before the bind. It keeps the IPv6 socket off IPv4, so both families can hold
  // the same port number.
  if (!ec && at.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(at, ec);
  // The receiver reads after a readiness wait, and if nothing is there after all, a blocking read
  // would stall the executor's thread.
  if (!ec) socket.non_blocking(true, ec);
  // The result is ignored because a socket with smaller buffers still works.
  if (!ec) (void)enlarge_udp_buffers(socket.native_handle());
  Endpoint local;
  // Read back from the system because `at` may carry port 0, and the port really given is what
  // callers need.
  if (!ec) local = socket.local_endpoint(ec);
  int copy = -1;
  if (!ec) {
    // A second descriptor for the same kernel socket gives the relay an object of its own to wait
    // on for writing, apart from the receiver's wait for reading.
    copy = ::dup(socket.native_handle());
    if (copy < 0) ec = base::error_code(errno, boost::system::system_category());
  }
  asio::posix::stream_descriptor writable(executor);
  if (!ec) writable.assign(copy, ec);
  if (ec) {
    // Until assign succeeds nobody owns the copy, so it is closed by hand. Once `writable` has it,
    // its destructor closes it, and closing here too would close the descriptor twice.
    if (copy >= 0 && !writable.is_open()) ::close(copy);
    return base::make_unexpected(ec);
  }
  return std::make_shared<PortSocket>(std::move(socket), std::move(writable), local);
}

// How often a port the system picks is tried on every address of a family.
constexpr int kPickedPortTries = 4;

}  // namespace

std::shared_ptr<PortSocket> bind_shared_port_socket(const base::Executor& executor, const Endpoint& at) {
  auto socket = open_port_socket(executor, at);
  if (!socket) {
    base::log::debug(kTarget, "the shared UDP port cannot bind an address",
                     {{"error", socket.error().message()}, {"address", text_of(at)}});
    return nullptr;
  }
  return std::move(*socket);
}

std::vector<std::shared_ptr<PortSocket>> bind_shared_port_sockets(
    const base::Executor& executor, const std::vector<asio::ip::address>& addresses,
    std::uint16_t port) {
  std::vector<std::shared_ptr<PortSocket>> out;
  for (const auto& a : addresses) {
    // With port 0 each address would get a number of its own, so SharedPort::bind settles the
    // number before it calls this.
    if (auto s = bind_shared_port_socket(executor, Endpoint(a, port))) out.push_back(std::move(s));
  }
  return out;
}

bool bind_next_shared_port_socket(const base::Executor& executor, std::span<const asio::ip::address> addresses,
                                  std::uint16_t port, std::vector<std::shared_ptr<PortSocket>>& bound) {
  // The size of `bound` is also the position in `addresses`, so `bound` must hold exactly the
  // sockets of the leading addresses, with none skipped.
  if (bound.size() >= addresses.size()) return false;
  auto socket = open_port_socket(executor, Endpoint(addresses[bound.size()], port));
  if (!socket) return false;
  bound.push_back(std::move(*socket));
  return true;
}

std::vector<std::shared_ptr<PortSocket>> collect_shared_port_sockets(const base::Executor& executor,
                                                                     std::span<const asio::ip::address> addresses,
                                                                     std::uint16_t port) {
  std::vector<std::shared_ptr<PortSocket>> out;
  // Each true adds one socket to `out` and so moves on to the next address; the loop ends at a
  // failed bind or at the end of the list.
  while (bind_next_shared_port_socket(executor, addresses, port, out)) {
  }
  return out;
}

std::vector<asio::ip::address> collect_shared_port_addresses(
    const std::vector<asio::ip::address>& addresses, bool ipv6,
    const std::vector<std::shared_ptr<PortSocket>>& existing) {
  std::vector<asio::ip::address> out;
  for (const auto& a : addresses) {
    if (a.is_v6() != ipv6) continue;
    bool taken = std::any_of(existing.begin(), existing.end(),
                             [&](const auto& s) { return s->local().address() == a; });
    if (!taken) out.push_back(a);
  }
  return out;
}

base::Task<void> run_shared_port_receiver(std::shared_ptr<PortSocket> socket, Endpoint local,
                                          std::weak_ptr<Router> router) {
  // One buffer for the socket's life: the router gets a view of it.
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    base::error_code ec;
    co_await socket->socket().async_wait(asio::socket_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
    // Other wait errors fall through, and the read below then decides what to do.
    if (ec == asio::error::operation_aborted) co_return;
    Endpoint source;
    std::size_t n = socket->socket().receive_from(asio::buffer(buffer), source, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // Locked anew for each read and released before the next wait, so an idle receiver does not
    // keep the router alive. It notices that the router is gone when something next arrives.
    auto r = router.lock();
    if (!r) co_return;
    // A refusal belongs to an earlier send whose peer was unreachable. Reading it clears it, and
    // one lost peer must not end reception for the others on this socket.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
        ec == asio::error::interrupted) {
      continue;
    }
    if (ec) {
      base::log::warn(kTarget, "cannot read the shared UDP port",
                      {{"error", ec.message()}, {"local", text_of(local)}});
      co_return;
    }
    socket->count_received();
    // The view is good only until the next read overwrites the buffer, so bytes needed later must
    // be copied during this call.
    r->route_datagram(std::span<const std::uint8_t>(buffer.data(), n), source, local);
  }
}

base::Task<void> run_shared_port_writable_relay(std::shared_ptr<PortSocket> socket) {
  auto& waiting = socket->waiting();
  for (;;) {
    co_await waiting.added.notified();
    auto wait = [](PortSocket& s) -> base::Task<base::error_code> {
      base::error_code ec;
      co_await s.writable().async_wait(asio::posix::descriptor_base::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    };
    // Readiness is reported on edges; room that came back before the wait
    // began shows no edge, so the senders are woken after a short while in
    // any case and look again.
    auto waited = co_await base::timeout(20ms, wait(*socket));
    // An empty result means the 20 ms ran out and a zero error means the socket is writable; both
    // go on to wake the senders. A real error ends the relay.
    if (waited && *waited) co_return;
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(waiting.mu);
      // The wakers are taken out under the lock but called after it is released, since a woken
      // sender may find the socket full again and queue itself under the same mutex. Each waker is
      // used once.
      wakers.swap(waiting.wakers);
    }
    for (auto& w : wakers) w();
  }
}

SharedPort::SharedPort(base::Executor executor, std::shared_ptr<Router> router,
                       std::vector<std::shared_ptr<PortSocket>> sockets)
    : executor_(std::move(executor)), router_(std::move(router)), sockets_(std::move(sockets)) {
  // Each task holds its own reference to its socket, while the router is passed on as a weak
  // pointer.
  for (const auto& s : sockets_) {
    tasks_.push_back(base::spawn(executor_, run_shared_port_receiver(s, s->local(), router_)));
    tasks_.push_back(base::spawn(executor_, run_shared_port_writable_relay(s)));
  }
}

// tasks_ is the last member declared, so its handles are destroyed before the sockets and the
// router.
SharedPort::~SharedPort() = default;

std::shared_ptr<SharedPort> SharedPort::bind(const base::Executor& executor, std::uint16_t port,
                                             const std::vector<asio::ip::address>& local_ips) {
  std::vector<std::shared_ptr<PortSocket>> sockets;
  for (bool v6 : {false, true}) {
    // An address listed twice stays in `wanted`; its second bind on the same port fails, which
    // leaves it out.
    auto wanted = collect_shared_port_addresses(local_ips, v6, sockets);
    if (port == 0) {
      // The system picks a port on the first address that takes one; it is
      // the port of every other address too, so a pick that another program
      // holds on one of them is given back for another.
      for (int tries = 0; tries < kPickedPortTries && !wanted.empty() && port == 0; ++tries) {
        std::shared_ptr<PortSocket> first;
        // Addresses that cannot be bound even on a free port are dropped for good, so that they do
        // not count against a pick below.
        while (!wanted.empty() && !(first = bind_shared_port_socket(executor, Endpoint(wanted.front(), 0)))) {
          wanted.erase(wanted.begin());
        }
        if (!first) break;
        const std::uint16_t picked = first->local().port();
        auto rest = collect_shared_port_sockets(executor, std::span(wanted).subspan(1), picked);
        // With three addresses and the second one's port taken, `rest` is empty and 1 < 3, so this
        // pick's sockets close and another port is tried. The fourth try is kept even if
        // incomplete.
        if (rest.size() + 1 < wanted.size() && tries + 1 < kPickedPortTries) continue;
        port = picked;
        sockets.push_back(std::move(first));
        sockets.insert(sockets.end(), rest.begin(), rest.end());
        // Removes what is now bound. The address that failed and those after it get one more
        // attempt below, each on its own, so a single failure does not cost the rest.
        wanted.erase(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(rest.size() + 1));
      }
    }
    // `port` is 0 here only when `wanted` is empty. A number picked for IPv4 is binding for IPv6
    // as well, with no new pick if it is taken there.
    auto bound = bind_shared_port_sockets(executor, wanted, port);
    sockets.insert(sockets.end(), bound.begin(), bound.end());
  }
  if (sockets.empty()) {
    base::log::warn(kTarget, "no port of [sessions] udp_port is free; the session takes a random one",
                    {{"port", port}});
    return nullptr;
  }
  base::log::info(kTarget, "the shared UDP port is bound",
                  {{"port", port}, {"sockets", sockets.size()}});
  auto router = std::make_shared<Router>(base::shared_clock_of(executor));
  return std::shared_ptr<SharedPort>(new SharedPort(executor, std::move(router), std::move(sockets)));
}

// bind returns nothing rather than a port without sockets, so there is a first one, and all share
// its number.
std::uint16_t SharedPort::port() const { return sockets_.front()->local().port(); }

SharedPort::Traffic SharedPort::traffic() const {
  Traffic t;
  for (const auto& s : sockets_) {
    t.received += s->received();
    t.sent += s->sent();
  }
  return t;
}

std::vector<Endpoint> SharedPort::local_addresses() const {
  std::vector<Endpoint> out;
  for (const auto& s : sockets_) out.push_back(s->local());
  return out;
}

std::shared_ptr<Route> SharedPort::open_route(const std::vector<std::string>& ice_urls) {
  return std::make_shared<Route>(router_, sockets_, stun_servers_of(ice_urls));
}

std::shared_ptr<PortSocket> SharedPort::socket_at(const Endpoint& local) const {
  for (const auto& s : sockets_) {
    // Address and port must both match.
    if (s->local() == local) return s;
  }
  return nullptr;
}

base::Task<std::vector<std::optional<Endpoint>>> SharedPort::observe(std::shared_ptr<Route> route,
                                                                     std::vector<Endpoint> locals) {
  std::vector<std::optional<Endpoint>> out(locals.size());
  auto servers = co_await resolve(route->stun_servers());

  struct Ask {
    std::size_t index;
    std::shared_ptr<PortSocket> socket;
    Endpoint server;
    TransactionId id;
  };
  std::vector<Ask> asks;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    auto socket = socket_at(locals[i]);
    if (!socket) continue;
    for (const auto& server : servers) {
      if (server.address().is_v6() != locals[i].address().is_v6()) continue;
      // One request per pair of local address and server of the same family: an IPv4 and an IPv6
      // local with two IPv4 servers and one IPv6 server make three. Resends reuse the id.
      asks.push_back(Ask{i, socket, server, new_transaction_id()});
    }
  }
  if (asks.empty()) co_return out;

  auto& clock = base::clock_of(executor_);
  auto v4 = router_->observations(false);
  auto v6 = router_->observations(true);
  auto start = clock.now();
  // The channels are taken and the ids registered before anything is sent, so that a quick answer
  // is not dropped as unknown.
  for (const auto& a : asks) router_->add_pending(a.id, a.server, locals[a.index]);

  auto take = [&](base::WatchReceiver<std::optional<Observation>>& w) {
    auto o = w.peek();
    // The channel may still hold an observation from an earlier call, which says nothing about the
    // present one.
    if (!o || o->at < start) return;
    for (std::size_t i = 0; i < locals.size(); ++i) {
      // The first answer for a local address stands; later ones from other servers do not replace
      // it.
      if (!out[i] && o->local == locals[i]) out[i] = o->public_address;
    }
  };
  auto unanswered = [&] {
    // One answer per local address is enough. Those without a socket or a matching server have no
    // ask, so they do not prolong the wait.
    return std::any_of(asks.begin(), asks.end(), [&](const Ask& a) { return !out[a.index]; });
  };

  std::size_t sent = 0;
  while (unanswered()) {
    auto now = clock.now();
    if (now >= start + kStunGiveUp) break;
    // Sends one round per pass and then looks at the clock again. If the loop wakes late, at 1600
    // ms with one round sent, the second and third go out back to back.
    if (sent < kStunSends.size() && now >= start + kStunSends[sent]) {
      for (const auto& a : asks) {
        if (out[a.index]) continue;
        auto request = binding_request(a.id);
        // A full socket only loses this copy; the next send repeats it.
        (void)a.socket->send_to(request, a.server, [] {});
      }
      ++sent;
      continue;
    }
    // After the round at 0 ms this is 500 ms, then 1500 ms, and after the third the give-up time
    // of 3000 ms.
    auto wake = sent < kStunSends.size() ? start + kStunSends[sent] : start + kStunGiveUp;
    co_await base::race(v4.changed(), v6.changed(), base::sleep_until(wake));
    take(v4);
    take(v6);
  }
  // Answers that come later are dropped as strangers' STUN messages.
  for (const auto& a : asks) router_->remove_pending(a.id);
  co_return out;
}

std::shared_ptr<SharedPort> bind_shared_port(const base::Executor& executor,
                                             std::optional<std::uint16_t> udp_port,
                                             bool include_loopback) {
  // No value means no shared port at all, whereas 0 asks for one on a number the system picks.
  if (!udp_port) return nullptr;
  return SharedPort::bind(executor, *udp_port, platform::local_interface_addresses(include_loopback));
}

base::Task<void> gather_shared_port_candidates(std::shared_ptr<SharedPort> port,
                                               std::shared_ptr<Route> route,
                                               std::function<void(std::string)> push) {
  auto locals = route->local_addresses();
  // Host candidates need no network traffic, so they go out before the STUN exchange, which can
  // take seconds.
  for (std::size_t i = 0; i < locals.size(); ++i) {
    if (auto line = shared_port_candidate_line(CandidateType::host, locals[i], locals[i], i)) {
      push(std::move(*line));
    }
  }

  std::vector<Endpoint> asked;
  for (bool v6 : {false, true}) {
    auto first = std::find_if(locals.begin(), locals.end(),
                              [&](const Endpoint& e) { return e.address().is_v6() == v6; });
    // At most one address per family is asked about, the first in the route's order.
    if (first != locals.end()) asked.push_back(*first);
  }
  auto seen = co_await port->observe(route, asked);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto& pub = seen[i];
    // A public address equal to the local one means nothing translates it, and the host candidate
    // already covers it.
    if (!pub || *pub == asked[i]) continue;
    // Equal to another of the route's addresses, it would repeat that one's host candidate.
    if (std::find(locals.begin(), locals.end(), *pub) != locals.end()) continue;
    if (auto line = shared_port_candidate_line(CandidateType::server_reflexive, *pub, asked[i], i)) {
      push(std::move(*line));
    }
  }
}

}  // namespace virtualdesktop::shared_port
