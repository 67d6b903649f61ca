#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <span>

#include "base/task.h"

namespace desktop::session {

// Writes all of `bytes` to a non-blocking socket. What the socket takes at
// once costs no turn of the loop; only the rest is awaited.
inline base::Task<bool> write_all(boost::asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const std::size_t done = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (done == bytes.size()) co_return true;
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + done, bytes.size() - done),
                                             asio::as_tuple(asio::use_awaitable));
  co_return !wec;
}

}  // namespace desktop::session
