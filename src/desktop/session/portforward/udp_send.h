#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// Datagrams one send call hands the kernel.
inline constexpr std::size_t kUdpSendBatch = 32;

// Waits for the channel's next datagram, then takes what else queued behind
// it without waiting, up to kUdpSendBatch; into `batch`, each read back to
// the application's datagram by `read` (an optional of it; the unreadable
// are left out). False once the channel ended.
template <typename Read>
base::Task<bool> next_datagrams(virtualdesktop::transport::Channel& channel, std::vector<base::Bytes>& batch,
                                Read read) {
  batch.clear();
  for (;;) {
    std::optional<base::Bytes> datagram = co_await channel.receive_datagram();
    if (!datagram) co_return false;
    for (std::size_t taken = 1;; ++taken) {
      if (auto data = read(*datagram)) batch.push_back(std::move(*data));
      if (taken == kUdpSendBatch) break;
      datagram = channel.try_receive_datagram();
      if (!datagram) break;
    }
    if (!batch.empty()) co_return true;
  }
}

// Sends the front of `datagrams` as far as the socket takes it without
// waiting, up to kUdpSendBatch per call: to `to`, or to the connected peer
// when it is null. Gives how many it is done with: sent, or refused for
// another reason than a full socket and so dropped, as UDP drops them. Fewer
// than all only when the socket is full.
inline std::size_t send_datagrams_now(boost::asio::ip::udp::socket& socket, std::span<const base::Bytes> datagrams,
                                      const boost::asio::ip::udp::endpoint* to) {
  std::array<iovec, kUdpSendBatch> iov{};
  std::array<mmsghdr, kUdpSendBatch> headers{};
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const auto n = std::min(datagrams.size() - done, kUdpSendBatch);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[done + i];
      // The kernel only reads what these point at.
      iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      headers[i] = {};
      if (to) {
        headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to->data());
        headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to->size());
      }
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ++done;  // the first of the rest refused: dropped
  }
  return done;
}

// Sends all of `datagrams` as send_datagrams_now does, waiting for room
// whenever the socket is full; what the socket takes at once costs no turn
// of the loop. Ends early only when the wait fails (the socket closed).
inline base::Task<void> send_datagrams(boost::asio::ip::udp::socket& socket, std::span<const base::Bytes> datagrams,
                                       const boost::asio::ip::udp::endpoint* to) {
  for (;;) {
    datagrams = datagrams.subspan(send_datagrams_now(socket, datagrams, to));
    if (datagrams.empty()) co_return;
    auto [ec] = co_await socket.async_wait(boost::asio::ip::udp::socket::wait_write,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace desktop::session
