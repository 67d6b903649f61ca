#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "base/async.h"
#include "base/notify.h"
#include "virtualdesktop/shared_port/stun.h"

namespace virtualdesktop::shared_port {

// One UDP socket of the shared port, bound to one local address.
//
// Threads: the receiver task alone waits on and reads `socket()`; the
// writable relay alone waits on its own descriptor of the same socket
// (`writable()`), so each Asio object has one user. Senders on any thread
// (the WebRTC stack's network thread) call `send_to`, a synchronous send that
// Asio allows concurrently with the receiver's synchronous receive.
class PortSocket {
 public:
  PortSocket(boost::asio::ip::udp::socket socket, boost::asio::posix::stream_descriptor writable,
             Endpoint local)
      : socket_(std::move(socket)), writable_(std::move(writable)), local_(local) {}
  PortSocket(const PortSocket&) = delete;
  PortSocket& operator=(const PortSocket&) = delete;

  const Endpoint& local() const { return local_; }

  enum class Sent { sent, would_block, failed };
  struct SendOutcome {
    Sent kind = Sent::sent;
    base::error_code error;
  };
  // Sends one datagram without waiting. When the socket is full, `on_room`
  // is kept and called once (from the relay) when it may take datagrams again.
  SendOutcome send_to(std::span<const std::uint8_t> bytes, const Endpoint& to,
                      const std::function<void()>& on_room);

  // The wakers of senders that found the socket full, and the notification
  // that tells the relay there are some.
  struct Waiting {
    std::mutex mu;
    std::vector<std::function<void()>> wakers;
    base::Notifier added;
  };
  Waiting& waiting() { return waiting_; }

  boost::asio::ip::udp::socket& socket() { return socket_; }
  boost::asio::posix::stream_descriptor& writable() { return writable_; }

  // The datagrams that went through the socket: the receiver counts those it
  // read, `send_to` those it sent.
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  void count_received() { received_.fetch_add(1, std::memory_order_relaxed); }

 private:
  boost::asio::ip::udp::socket socket_;
  boost::asio::posix::stream_descriptor writable_;
  Endpoint local_;
  Waiting waiting_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace virtualdesktop::shared_port
