#pragma once

// Inside the peer link's native component only: this header brings the
// WebRTC stack's own headers, which must be compiled exactly as the stack was
// (without NDEBUG).

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "api/peer_connection_interface.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc_base/network.h"
#include "rtc_base/thread.h"
#include "virtualdesktop/peer/native_peer_connection.h"

namespace virtualdesktop::peer {

// The UDP and TCP sockets of one peer connection are made here. Every peer
// connection gets a factory of its own, so that one can route its sockets
// elsewhere (a shared UDP port) by overriding `CreateUdpSocket`. Its own UDP
// sockets get the session buffers (virtualdesktop/shared_port/udp_buffers.h).
class NativeSocketFactory : public rtc::BasicPacketSocketFactory {
 public:
  explicit NativeSocketFactory(rtc::SocketFactory* sockets)
      : rtc::BasicPacketSocketFactory(sockets) {}

  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& address, uint16_t min_port,
                                          uint16_t max_port) override;
};

// Makes the socket factory of each new peer connection, on the signaling
// thread; `sockets` is the network thread's socket server.
using NativeSocketFactoryMaker =
    std::function<std::unique_ptr<NativeSocketFactory>(rtc::SocketFactory* sockets)>;

class PeerSide;

// What outlives the stack for the objects of its peer connections: whether
// the stack still runs, and the way onto its signaling thread.
class StackLink {
 public:
  // Runs `task` on the signaling thread; false once the stack is gone.
  bool post(absl::AnyInvocable<void() &&> task);
  bool on_signaling_thread() const;

  // Deletes a peer side where its stack objects live: on the signaling
  // thread while the stack runs, by the stack's last call there while it
  // stops, and at once after (its objects are gone by then).
  void release(PeerSide* side);
  // The stack's last call on its signaling thread: closes every peer side
  // and deletes those released meanwhile.
  void drain();

  // Read on the signaling thread only, while the stack runs.
  webrtc::PeerConnectionFactoryInterface* factory = nullptr;
  rtc::NetworkManager* network_manager = nullptr;
  rtc::Thread* network_thread = nullptr;
  NativeSocketFactoryMaker make_socket_factory;
  int network_ignore_mask = rtc::kDefaultNetworkIgnoreMask;

 private:
  friend class NativeStack;
  friend class PeerSide;
  mutable std::mutex mu_;
  rtc::Thread* signaling_ = nullptr;  // null once the stack is gone
  bool drained_ = false;
  std::unordered_set<PeerSide*> sides_;
  std::vector<PeerSide*> orphans_;  // released after the link went dark
};

class NativeStack::Core {
 public:
  Core(NativeStackOptions options, NativeSocketFactoryMaker maker);
  ~Core();

  bool start();
  const std::shared_ptr<StackLink>& link() const { return link_; }

 private:
  friend class NativeStack;
  void stop();

  NativeStackOptions options_;
  std::shared_ptr<StackLink> link_;
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  rtc::Thread* signaling_ = nullptr;  // the network thread
  std::unique_ptr<rtc::NetworkManager> network_manager_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  bool stopped_ = false;
};

// Starts a stack whose peer connections make their sockets with `maker`.
base::Result<std::shared_ptr<NativeStack>, NativeError> start_native_stack(
    NativeStackOptions options, NativeSocketFactoryMaker maker);

}  // namespace virtualdesktop::peer
