/*
 * Sends datagrams at once and leaves the waker of a sender that found the socket full for the
 * relay.
 */
#include "virtualdesktop/shared_port/port_socket.h"

namespace virtualdesktop::shared_port {

PortSocket::SendOutcome PortSocket::send_to(std::span<const std::uint8_t> bytes, const Endpoint& to,
                                            const std::function<void()>& on_room) {
  base::error_code ec;
  socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (!ec) {
    sent_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Asio reports this only for a socket in non-blocking mode; otherwise the send itself waits.
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    {
      std::lock_guard lock(waiting_.mu);
      waiting_.wakers.push_back(on_room);
    }
    // Notified after the waker is stored, so the relay finds it.
    waiting_.added.notify_one();
    return SendOutcome{Sent::would_block, ec};
  }
  return SendOutcome{Sent::failed, ec};
}

}  // namespace virtualdesktop::shared_port
