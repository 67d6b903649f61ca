/*
 * Opens a TLS WebSocket to an endpoint and presents it through the RealtimeSocket interface.
 * Opening runs in a fixed order, TCP connect, TLS handshake, WebSocket handshake, and a failure at
 * any step ends it with a text naming the stage. Once open, the stream is owned by a socket object
 * that turns Beast's results and error codes into SocketItem values. Both the time limit and abort
 * work by closing the TCP socket underneath, which makes pending operations complete.
 */
#include "desktop/service/realtime/websocket.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "base/race.h"

namespace desktop_service::realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using WsStream = websocket::stream<ssl::stream<tcp::socket>>;

class BeastSocket final : public RealtimeSocket {
 public:
  BeastSocket(std::unique_ptr<WsStream> ws, base::Executor ex)
      : ws_(std::move(ws)), clock_(base::shared_clock_of(ex)) {
    // Beast calls this while a read is in progress, so the time only advances as long as someone
    // keeps reading. Close frames are left out because read() reports them itself.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) last_control_ = clock_->now();
    });
    ws_->text(true);
  }

  // The callback holds a raw `this`, so it is removed before the members are destroyed.
  ~BeastSocket() override { ws_->control_callback(); }

  base::Task<SocketItem> read() override {
    // The buffer is a member reused by every read, which is one reason why two reads must not
    // overlap. Without the clear, a message would be appended to the previous one.
    buffer_.clear();
    auto [ec, n] = co_await ws_->async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) {
      if (ws_->got_binary()) co_return OtherMessage{};
      co_return TextMessage{beast::buffers_to_string(buffer_.data())};
    }
    // Beast reports the peer's close as an error and keeps its code in reason(). The code `none`
    // stands for a frame without one and becomes an empty optional.
    if (ec == websocket::error::closed) {
      const auto code = ws_->reason().code;
      if (code == websocket::close_code::none) co_return CloseFrame{};
      co_return CloseFrame{static_cast<std::uint16_t>(code)};
    }
    // operation_aborted is what a pending read gets after abort(), so a deliberate drop counts as
    // the end of the stream and not as a read failure.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      co_return StreamEnded{};
    }
    co_return ReadFailure{ec.message()};
  }

  base::Task<bool> send_text(std::string text) override {
    // `text` lives in the coroutine frame, which keeps the buffer valid until the write completes.
    auto [ec, n] =
        co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  std::optional<base::Clock::time_point> last_control_frame() const override {
    return last_control_;
  }

  void abort() override {
    boost::system::error_code ignored;
    // Closes the TCP layer directly, skipping both the WebSocket close frame and the TLS shutdown;
    // an error from closing changes nothing for the caller.
    beast::get_lowest_layer(*ws_).close(ignored);
  }

 private:
  std::unique_ptr<WsStream> ws_;
  std::shared_ptr<base::Clock> clock_;
  beast::flat_buffer buffer_;
  std::optional<base::Clock::time_point> last_control_;
};

// Runs `op`, closing `socket` when `limit` passes first so that the
// operation completes and the race can unwind.
base::Task<bool> within_limit(base::Task<boost::system::error_code> op, tcp::socket& socket,
                              boost::system::error_code& ec) {
  auto expire = [](tcp::socket& s) -> base::Task<void> {
    co_await base::sleep(kHandshakeLimit);
    boost::system::error_code ignored;
    s.close(ignored);
  };
  auto r = co_await base::race(std::move(op), expire(socket));
  // Index 1 means that the timer finished first; `ec` is then left untouched, so callers must
  // check the returned bool before reading it.
  if (r.index() == 1) co_return false;
  ec = std::get<0>(r);
  co_return true;
}

base::Task<base::Result<std::shared_ptr<RealtimeSocket>, std::string>> open(
    std::shared_ptr<ssl::context> tls, http::AddressTable addresses, Endpoint endpoint) {
  using R = base::Result<std::shared_ptr<RealtimeSocket>, std::string>;
  auto ex = co_await asio::this_coro::executor;
  auto tcp_socket = co_await http::connect_service_host(endpoint.host, endpoint.port, addresses);
  if (!tcp_socket) co_return base::make_unexpected("cannot connect: " + tcp_socket.error().text());

  // The stream is on the heap, so the references to its layers taken below stay valid when the
  // unique_ptr is moved.
  auto ws = std::make_unique<WsStream>(std::move(*tcp_socket), *tls);
  auto& tls_stream = ws->next_layer();
  boost::system::error_code ip_ec;
  // Only the error matters here: it is set for a host name and clear for a literal such as
  // 127.0.0.1.
  boost::asio::ip::make_address(endpoint.host, ip_ec);
  // Server names are host names; an address literal is checked against the
  // certificate but not sent as a name.
  if (ip_ec && SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str()) != 1) {
    co_return base::make_unexpected(std::string("cannot connect: invalid input: ") +
                                    "not a valid TLS server name");
  }
  // Installed before the handshake, because that is when the certificate is checked against the
  // host.
  tls_stream.set_verify_callback(ssl::host_name_verification(endpoint.host));

  auto& raw = beast::get_lowest_layer(*ws);
  boost::system::error_code ec;
  auto tls_handshake = [](ssl::stream<tcp::socket>& s) -> base::Task<boost::system::error_code> {
    auto [e] = co_await s.async_handshake(ssl::stream_base::client,
                                          asio::as_tuple(asio::use_awaitable));
    co_return e;
  };
  // Each handshake gets its own full limit, so the two together may take up to twice
  // kHandshakeLimit.
  if (!co_await within_limit(tls_handshake(tls_stream), raw, ec)) {
    co_return base::make_unexpected(std::string("cannot connect: the TLS handshake timed out"));
  }
  if (ec) co_return base::make_unexpected("cannot connect: " + ec.message());

  std::string host_header = endpoint.host;
  // A colon in the host marks an IPv6 literal, which needs brackets to keep it apart from the
  // port: "::1" with port 8443 becomes "[::1]:8443". Port 443 is the default for wss and is left
  // out.
  if (endpoint.host.find(':') != std::string::npos) host_header = "[" + host_header + "]";
  if (endpoint.port != 443) host_header += ":" + std::to_string(endpoint.port);
  auto ws_handshake = [](WsStream& s, std::string host,
                         std::string target) -> base::Task<boost::system::error_code> {
    auto [e] = co_await s.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
    co_return e;
  };
  if (!co_await within_limit(ws_handshake(*ws, host_header, endpoint.target), raw, ec)) {
    co_return base::make_unexpected(std::string("the WebSocket handshake failed: timed out"));
  }
  if (ec) co_return base::make_unexpected("the WebSocket handshake failed: " + ec.message());
  co_return R(std::make_shared<BeastSocket>(std::move(ws), ex));
}

}  // namespace

SocketOpener websocket_opener(const http::Connector& connector) {
  // The TLS context and addresses are captured as copies, so the opener does not refer back to the
  // connector. open() also takes the endpoint by value, since the caller's reference might not
  // outlive the suspended coroutine.
  return [tls = connector.tls, addresses = connector.addresses](const Endpoint& endpoint) {
    return open(tls, addresses, endpoint);
  };
}

}  // namespace desktop_service::realtime
