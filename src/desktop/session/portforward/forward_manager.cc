/*
 * Runs the loop that makes the forward table match the latest wanted list. Each pass collects and
 * deletes the entries without a matching spec, then creates the specs the table lacks, one after
 * the other. Creating a local forward also binds its socket, reports the outcome to the session
 * and hands the socket to a detached listener task, which holds a stop receiver of the table
 * entry. The table's mutex is taken anew for each scan or change and released before any RPC is
 * awaited.
 */
#include "desktop/session/portforward/forward_manager.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

#include "base/task.h"
#include "desktop/session/portforward/forward_calls.h"
#include "desktop/session/portforward/tcp_relay.h"
#include "desktop/session/portforward/udp_relay.h"

namespace desktop::session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

// Two absent endpoints are equal and an absent one never equals a present one; settling this first
// keeps the dereferences below valid.
bool same_endpoint(const std::optional<pfv1::Endpoint>& a, const std::optional<pfv1::Endpoint>& b) {
  if (!a || !b) return !a && !b;
  return a->address == b->address && a->port == b->port;
}

// The spec is a forward's identity for the manager: moving only the target port from 9 to 10 makes
// another forward, so the old one is deleted and a new one created.
bool same_spec(const pfv1::ForwardSpec& a, const pfv1::ForwardSpec& b) {
  return a.direction == b.direction && a.protocol == b.protocol &&
         same_endpoint(a.listen_endpoint, b.listen_endpoint) && same_endpoint(a.target_endpoint, b.target_endpoint);
}

// A bound listening socket of either protocol.
using Bound = std::variant<tcp::acceptor, udp::socket>;

// Each step runs only while ec is clear, so the failure returned is that of the first step that
// failed. The local socket closes itself on every early return.
base::Result<Bound, ListenFailure> bind_listener(const base::Executor& executor, const pfv1::ForwardSpec& spec) {
  auto address = address_of(spec.listen_endpoint);
  if (!address) return base::make_unexpected(listen_failure_not_literal());
  boost::system::error_code ec;
  if (spec.protocol == pfv1::ForwardProtocol::Tcp) {
    tcp::endpoint at(address->address, address->port);
    tcp::acceptor acceptor(executor);
    acceptor.open(at.protocol(), ec);
    // Has to come before bind, which is the step the option influences.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::make_unexpected(listen_failure(ec));
    return Bound(std::move(acceptor));
  }
  udp::endpoint at(address->address, address->port);
  udp::socket socket(executor);
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) return base::make_unexpected(listen_failure(ec));
  return Bound(std::move(socket));
}

// Reads the address back from the socket, because a spec with port 0 learns its real port only at
// bind.
base::Result<pfv1::Endpoint, ListenFailure> bound_endpoint(const Bound& bound) {
  boost::system::error_code ec;
  auto [address, port] = std::visit(
      [&](const auto& s) {
        auto at = s.local_endpoint(ec);
        return std::pair(at.address(), at.port());
      },
      bound);
  if (ec) return base::make_unexpected(listen_failure(ec));
  return endpoint_from_socket_addr(address, port);
}

base::Task<void> listen_locally(const std::shared_ptr<PortForwardShared>& shared, std::uint64_t forward_id,
                                const pfv1::ForwardSpec& spec, ForwardStopReceiver stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bind_listener(executor, spec);
  std::optional<pfv1::Endpoint> at;
  if (bound) {
    auto local = bound_endpoint(*bound);
    if (local) {
      at = std::move(*local);
    } else {
      // Overwriting the result destroys the bound socket, so a listener whose address can't be
      // reported doesn't stay open.
      bound = base::make_unexpected(std::move(local.error()));
    }
  }
  if (!bound) {
    // The table entry stays after a listen failure. has_forward therefore keeps finding the spec,
    // and the bind is not tried again while the spec remains wanted.
    co_await call_report_listener(shared->rpc, forward_id, bound.error());
    co_return;
  }
  // A TCP socket already listens at this point, so clients that connect during the report wait in
  // its backlog until the listener task accepts them.
  co_await call_report_listener(shared->rpc, forward_id, *at);
  if (auto* acceptor = std::get_if<tcp::acceptor>(&*bound)) {
    base::spawn_detached(executor, run_tcp_listener(std::move(*acceptor), shared, forward_id, std::move(stop)));
  } else {
    auto socket = std::get<udp::socket>(std::move(*bound));
    base::spawn_detached(executor, run_udp_listener(std::move(socket), shared, forward_id, std::move(stop)));
  }
}

base::Task<base::Result<void, virtualdesktop::rpc::RpcError>> create_forward(
    const std::shared_ptr<PortForwardShared>& shared, const pfv1::ForwardSpec& spec) {
  auto id = co_await call_create_forward(shared->rpc, spec);
  if (!id) co_return base::make_unexpected(std::move(id.error()));
  ForwardStopReceiver stop;
  {
    ForwardEntry entry{spec};
    // Taken before the entry moves into the table, so the listener's receiver needs no second
    // lookup under the lock.
    stop = entry.stop.subscribe();
    // The destructor of PortForwarding sets ended and empties the table under this same mutex. An
    // entry is thus either inserted before that and swept out with the rest, or not inserted at
    // all.
    std::lock_guard lock(shared->mu);
    // The session let its forwarding go while the machine answered.
    if (shared->ended) co_return base::Result<void, virtualdesktop::rpc::RpcError>();
    // An entry already under this id is replaced, which ends its forward.
    shared->forwards.insert_or_assign(*id, std::move(entry));
  }
  if (spec.direction == pfv1::ForwardDirection::Local) co_await listen_locally(shared, *id, spec, std::move(stop));
  co_return base::Result<void, virtualdesktop::rpc::RpcError>();
}

base::Task<void> delete_forward(const std::shared_ptr<PortForwardShared>& shared, std::uint64_t forward_id) {
  {
    // Erasing the entry destroys its stop sender, so the forward's listeners and connections hear
    // the end before the session is asked, and whether or not that call succeeds.
    std::lock_guard lock(shared->mu);
    shared->forwards.erase(forward_id);
  }
  co_await call_delete_forward(shared->rpc, forward_id);
}

// Asked anew before each creation, so for a list {a, b, a} the second a finds the first one's
// entry and is skipped. If the first a failed, there is no entry and the second is tried.
bool has_forward(PortForwardShared& shared, const pfv1::ForwardSpec& spec) {
  std::lock_guard lock(shared.mu);
  return std::any_of(shared.forwards.begin(), shared.forwards.end(),
                     [&](const auto& kv) { return same_spec(kv.second.spec, spec); });
}

}  // namespace

base::Task<void> run_forward_manager(base::WatchReceiver<std::vector<pfv1::ForwardSpec>> wanted,
                                     std::shared_ptr<PortForwardShared> shared, SessionEventCallback events) {
  while (co_await wanted.changed()) {
    // A copy, so the whole pass works on one list even if another is sent during its waits.
    const auto list = wanted.get();
    // Ids are gathered first because delete_forward locks the mutex itself and erases from the
    // table, which can't happen inside this locked iteration.
    std::vector<std::uint64_t> unwanted;
    {
      std::lock_guard lock(shared->mu);
      for (const auto& kv : shared->forwards) {
        if (std::none_of(list.begin(), list.end(), [&](const auto& s) { return same_spec(kv.second.spec, s); })) {
          unwanted.push_back(kv.first);
        }
      }
    }
    for (auto id : unwanted) co_await delete_forward(shared, id);
    for (const auto& spec : list) {
      if (has_forward(*shared, spec)) continue;
      // Covers the bind and the listener report of a local forward as well as the RPC, and is
      // cleared before a failure is announced.
      shared->creating.send(true);
      auto created = co_await create_forward(shared, spec);
      shared->creating.send(false);
      // Only a failed CreateForward call arrives here; a listen failure goes to the session
      // through the report and still counts as created.
      if (!created) (*events)(session_event::ForwardFailed{ForwardFailure{std::move(created.error()), spec}});
    }
  }
}

}  // namespace desktop::session
