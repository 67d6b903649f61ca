#pragma once

// The shared state of one session's port forwarding: the table of its
// forwards with the stop signal of each, the flag that a forward is being
// created, and the handle through which the session replaces the list of
// wanted forwards.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/async.h"
#include "base/watch.h"
#include "desktop/session/address/address_literal.h"
#include "desktop/session/events/session_events.h"
#include "virtualdesktop/rpc/client.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// A forward's end: the manager drops the sending side (or sends true), and
// every listener, connection and flow of the forward holds a receiver.
using ForwardStopSender = base::WatchSender<bool>;
using ForwardStopReceiver = base::WatchReceiver<bool>;

// Until the forward has ended: its value holds true or its sender is gone.
// Returns at once for a forward that already ended.
base::Task<void> forward_stopped(ForwardStopReceiver stop);

struct ForwardEntry {
  pfv1::ForwardSpec spec;  // as the manager asked for it, not as the session echoed it
  ForwardStopSender stop{false};
};

// By the forward id the session answered CreateForward with. Only the forward
// manager inserts and removes.
using ForwardTable = std::unordered_map<std::uint64_t, ForwardEntry>;

// One per session that runs port forwarding, shared by the manager, the
// listeners of local forwards and the connections of remote forwards.
struct PortForwardShared {
  PortForwardShared(std::shared_ptr<virtualdesktop::transport::Connection> c, virtualdesktop::rpc::RpcClient r)
      : connection(std::move(c)), rpc(std::move(r)) {}

  const std::shared_ptr<virtualdesktop::transport::Connection> connection;
  const virtualdesktop::rpc::RpcClient rpc;
  // True while the manager creates a forward; only the manager writes it.
  base::WatchSender<bool> creating{false};
  // Held only for a scan, a lookup, an insert or a removal, never across a wait.
  std::mutex mu;
  ForwardTable forwards;
  // Set once the session let its port forwarding go: no forward is made after.
  bool ended = false;
  // The running flows of local UDP forwards, which the UDP listeners cap.
  std::atomic<std::size_t> udp_flows{0};
};

// The target of a remote forward, with a receiver of its stop signal.
struct RemoteTarget {
  AddressLiteral address;
  ForwardStopReceiver stop;
};

// The target of the remote forward `forward_id` when it is remote, carries
// `protocol` and names its target by an address literal (names are never
// resolved); nothing otherwise.
std::optional<RemoteTarget> lookup_remote_target(PortForwardShared& shared, std::uint64_t forward_id,
                                                 pfv1::ForwardProtocol protocol);

// The socket address named by `endpoint` when it is present, its port at most
// 65535 and its address an IPv4 or IPv6 literal (with an optional "%zone").
std::optional<AddressLiteral> address_of(const std::optional<pfv1::Endpoint>& endpoint);
// A socket address as the protocol writes it: dotted IPv4, or IPv6 in its
// shortest form with "%scope" when the scope is not 0.
pfv1::Endpoint endpoint_from_socket_addr(const boost::asio::ip::address& address, std::uint16_t port);

// The list of wanted forwards, replaced whole with each change; the forward
// manager holds its only receiver.
using WantedForwards = base::WatchSender<std::vector<pfv1::ForwardSpec>>;

// What the session keeps of its running port forwarding. Dropping it ends
// the forward manager and every forward it made: their listeners close and
// the connections still open through them are reset, since the session
// that carried them is gone.
class PortForwarding {
 public:
  PortForwarding(std::shared_ptr<PortForwardShared> shared, WantedForwards wanted)
      : shared_(std::move(shared)), wanted_(std::move(wanted)) {}
  ~PortForwarding();
  PortForwarding(const PortForwarding&) = delete;
  PortForwarding& operator=(const PortForwarding&) = delete;

  const std::shared_ptr<PortForwardShared>& shared() const { return shared_; }
  void set_wanted(std::vector<pfv1::ForwardSpec> specs) { wanted_.send(std::move(specs)); }

 private:
  std::shared_ptr<PortForwardShared> shared_;
  WantedForwards wanted_;
};

}  // namespace desktop::session
