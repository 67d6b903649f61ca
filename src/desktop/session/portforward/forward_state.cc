/*
 * Ends forwards, lets tasks wait for that end, and converts between protocol endpoints and socket
 * addresses. A forward ends when its table entry is destroyed together with the stop sender, and
 * lookup_remote_target gives out a receiver of that signal along with the target address.
 */
#include "desktop/session/portforward/forward_state.h"

#include <string>

namespace desktop::session {

PortForwarding::~PortForwarding() {
  ForwardTable ending;
  {
    std::lock_guard lock(shared_->mu);
    // Set in the same locked section that empties the table, so a creation still in flight can't
    // add an entry afterwards.
    shared_->ended = true;
    ending.swap(shared_->forwards);
  }
  // The entries' stop senders go here, outside the lock: each listener and
  // connection of theirs hears its forward ended.
}

base::Task<void> forward_stopped(ForwardStopReceiver stop) {
  for (;;) {
    // Looks at the value before waiting, since true may have been sent already. A change to false
    // goes round again, and a failed wait means the sender is gone.
    if (stop.peek()) co_return;
    if (!co_await stop.changed()) co_return;
  }
}

std::optional<AddressLiteral> address_of(const std::optional<pfv1::Endpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return parse_address_literal(EndPoint{endpoint->address, endpoint->port});
}

std::optional<RemoteTarget> lookup_remote_target(PortForwardShared& shared, std::uint64_t forward_id,
                                                 pfv1::ForwardProtocol protocol) {
  std::lock_guard lock(shared.mu);
  auto it = shared.forwards.find(forward_id);
  if (it == shared.forwards.end()) return std::nullopt;
  // The reference holds only under the lock, so the result carries its own address and receiver.
  const auto& spec = it->second.spec;
  if (spec.direction != pfv1::ForwardDirection::Remote || spec.protocol != protocol) return std::nullopt;
  auto address = address_of(spec.target_endpoint);
  if (!address) return std::nullopt;
  return RemoteTarget{*address, it->second.stop.subscribe()};
}

pfv1::Endpoint endpoint_from_socket_addr(const boost::asio::ip::address& address, std::uint16_t port) {
  pfv1::Endpoint out;
  out.port = port;
  if (address.is_v4()) {
    out.address = address.to_v4().to_string();
    return out;
  }
  auto v6 = address.to_v6();
  const auto scope = v6.scope_id();
  // Cleared because to_string would append the scope itself, for link-local addresses possibly as
  // an interface name. Scope 7 on fe80::1 is added below as a number, giving "fe80::1%7".
  v6.scope_id(0);
  out.address = v6.to_string();
  if (scope != 0) out.address += "%" + std::to_string(scope);
  return out;
}

}  // namespace desktop::session
