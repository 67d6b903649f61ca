// The WebRTC stack's sockets on the shared UDP port.
//
// Threads: the stack creates, uses and deletes these sockets on its network
// thread. Sends go straight to the shared socket from there. Received
// datagrams wait in the route's queue (filled by the port's receiver on the
// runtime); its waker posts a drain onto the network thread, which hands them
// to the stack.

#include "virtualdesktop/peer/shared_route_socket.h"

#include <cerrno>
#include <cstring>

#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/client/turn_port_factory.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/time_utils.h"

namespace virtualdesktop::peer {

namespace {

namespace ip = boost::asio::ip;
using shared_port::Endpoint;

// How many datagrams one trip to the network thread hands over before it
// lets other work run.
constexpr int kDrainBatch = 64;

rtc::SocketAddress to_stack(const Endpoint& e) {
  if (e.address().is_v4()) {
    in_addr a{};
    a.s_addr = htonl(e.address().to_v4().to_uint());
    return rtc::SocketAddress(rtc::IPAddress(a), e.port());
  }
  in6_addr a{};
  auto b = e.address().to_v6().to_bytes();
  std::memcpy(a.s6_addr, b.data(), 16);
  rtc::SocketAddress out(rtc::IPAddress(a), e.port());
  out.SetScopeID(static_cast<int>(e.address().to_v6().scope_id()));
  return out;
}

std::optional<Endpoint> from_stack(const rtc::SocketAddress& s) {
  if (s.IsUnresolvedIP()) return std::nullopt;
  const auto& addr = s.ipaddr();
  if (addr.family() == AF_INET) {
    return Endpoint(ip::address_v4(ntohl(addr.ipv4_address().s_addr)), s.port());
  }
  if (addr.family() == AF_INET6) {
    ip::address_v6::bytes_type b;
    auto a = addr.ipv6_address();
    std::memcpy(b.data(), a.s6_addr, 16);
    return Endpoint(ip::address_v6(b, static_cast<unsigned long>(s.scope_id())), s.port());
  }
  return std::nullopt;
}

class SharedRouteSocket final : public rtc::AsyncPacketSocket {
 public:
  SharedRouteSocket(shared_port::Route::Socket socket, std::shared_ptr<StackLink> link)
      : socket_(std::move(socket)),
        link_(std::move(link)),
        local_(to_stack(socket_.socket->local())),
        alive_(std::make_shared<Alive>(Alive{this})) {
    // Made once: sends and drains only copy them when they have to wait.
    std::weak_ptr<Alive> weak = alive_;
    on_room_ = [weak, link = link_] {
      link->post([weak] {
        if (auto a = weak.lock()) a->self->SignalReadyToSend(a->self);
      });
    };
    on_datagram_ = [weak, link = link_] {
      link->post([weak] {
        if (auto a = weak.lock()) a->self->arm_or_drain();
      });
    };
    // The stack connects its handlers after this returns; what the route
    // queued before is handed over from the network thread's next task.
    on_datagram_();
  }

  ~SharedRouteSocket() override {
    socket_.queue->disarm();
    alive_.reset();
  }

  rtc::SocketAddress GetLocalAddress() const override { return local_; }
  rtc::SocketAddress GetRemoteAddress() const override { return rtc::SocketAddress(); }

  int Send(const void*, size_t, const rtc::PacketOptions&) override {
    error_ = ENOTCONN;
    return -1;
  }

  int SendTo(const void* pv, size_t cb, const rtc::SocketAddress& addr,
             const rtc::PacketOptions& options) override {
    if (state_ == STATE_CLOSED) {
      error_ = EBADF;
      return -1;
    }
    auto to = from_stack(addr);
    if (!to || to->address().is_v6() != socket_.socket->local().address().is_v6()) {
      error_ = EAFNOSUPPORT;
      return -1;
    }
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(pv), cb);
    auto sent = socket_.send_to(bytes, *to, on_room_);
    switch (sent.kind) {
      case shared_port::PortSocket::Sent::sent: {
        rtc::SentPacket packet(options.packet_id, rtc::TimeMillis(), options.info_signaled_after_sent);
        rtc::CopySocketInformationToPacketInfo(cb, *this, true, &packet.info);
        SignalSentPacket(this, packet);
        return static_cast<int>(cb);
      }
      case shared_port::PortSocket::Sent::would_block:
        error_ = EWOULDBLOCK;
        return -1;
      case shared_port::PortSocket::Sent::failed:
        error_ = sent.error.value() ? sent.error.value() : EIO;
        return -1;
    }
    return -1;
  }

  int Close() override {
    state_ = STATE_CLOSED;
    socket_.queue->disarm();
    return 0;
  }

  State GetState() const override { return state_; }
  // The socket is shared with other peer connections: its options stay as
  // the port set them.
  int GetOption(rtc::Socket::Option, int*) override { return -1; }
  int SetOption(rtc::Socket::Option, int) override { return 0; }
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }

 private:
  struct Alive {
    SharedRouteSocket* self;
  };

  // Hands the stack what waits, a batch at a time; with the queue empty the
  // waker is left behind and brings the next drain.
  void arm_or_drain() {
    std::weak_ptr<Alive> weak = alive_;
    for (int n = 0; n < kDrainBatch; ++n) {
      if (state_ == STATE_CLOSED) return;
      auto d = socket_.queue->take_or_arm(on_datagram_);
      if (!d) return;
      SignalReadPacket(this, reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size(),
                       to_stack(d->source), rtc::TimeMicros());
      // The stack may have closed or deleted this socket meanwhile.
      auto still = weak.lock();
      if (!still) return;
      socket_.queue->give_back(std::move(d->bytes));
    }
    on_datagram_();
  }

  shared_port::Route::Socket socket_;
  std::shared_ptr<StackLink> link_;
  rtc::SocketAddress local_;
  State state_ = STATE_BOUND;
  int error_ = 0;
  std::shared_ptr<Alive> alive_;
  std::function<void()> on_room_;      // posts the stack's ready-to-send
  std::function<void()> on_datagram_;  // posts the next drain
};

class SharedRouteSocketFactory final : public NativeSocketFactory {
 public:
  SharedRouteSocketFactory(rtc::SocketFactory* sockets, std::shared_ptr<StackLink> link,
                           std::shared_ptr<shared_port::Route> route)
      : NativeSocketFactory(sockets), link_(std::move(link)), route_(std::move(route)) {}

  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& local, uint16_t, uint16_t) override {
    auto at = from_stack(local);
    if (!at) return nullptr;
    auto claimed = route_->claim(at->address());
    if (!claimed) return nullptr;
    return new SharedRouteSocket(std::move(*claimed), link_);
  }

 private:
  std::shared_ptr<StackLink> link_;
  std::shared_ptr<shared_port::Route> route_;
};

// TURN ports with sockets of their own, never the shared one.
class OwnSocketRelayFactory final : public cricket::RelayPortFactoryInterface {
 public:
  explicit OwnSocketRelayFactory(rtc::SocketFactory* sockets) : own_(sockets) {}

  std::unique_ptr<cricket::Port> Create(const cricket::CreateRelayPortArgs& args,
                                        rtc::AsyncPacketSocket*) override {
    return Create(args, 0, 0);
  }
  std::unique_ptr<cricket::Port> Create(const cricket::CreateRelayPortArgs& args, int min_port,
                                        int max_port) override {
    cricket::CreateRelayPortArgs own = args;
    own.socket_factory = &own_;
    return turn_.Create(own, min_port, max_port);
  }

 private:
  NativeSocketFactory own_;
  cricket::TurnPortFactory turn_;
};

// The factories live in a base class listed first, so they outlive the
// allocator part that uses them.
struct SharedRouteFactories {
  SharedRouteFactories(rtc::SocketFactory* sockets, std::shared_ptr<StackLink> link,
                       std::shared_ptr<shared_port::Route> route)
      : udp(sockets, std::move(link), std::move(route)), relay(sockets) {}
  SharedRouteSocketFactory udp;
  OwnSocketRelayFactory relay;
};

class SharedRouteAllocator final : private SharedRouteFactories, public cricket::BasicPortAllocator {
 public:
  SharedRouteAllocator(rtc::NetworkManager* networks, rtc::SocketFactory* sockets,
                       std::shared_ptr<StackLink> link, std::shared_ptr<shared_port::Route> route)
      : SharedRouteFactories(sockets, std::move(link), std::move(route)),
        cricket::BasicPortAllocator(networks, &udp, nullptr, &relay) {}
};

}  // namespace

std::unique_ptr<cricket::BasicPortAllocator> make_shared_route_allocator(
    std::shared_ptr<StackLink> link, std::shared_ptr<shared_port::Route> route) {
  auto* networks = link->network_manager;
  auto* sockets = link->network_thread->socketserver();
  return std::make_unique<SharedRouteAllocator>(networks, sockets, std::move(link), std::move(route));
}

}  // namespace virtualdesktop::peer
