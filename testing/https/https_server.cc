/*
 * Runs a TLS listener on a thread of its own and answers HTTP/1.1 requests through a test's
 * handler, keeping a record the test can wait on. The constructors store the handler and call
 * start, which loads the certificate, binds and sets the thread going; accept_loop then gives each
 * connection its own serve coroutine. Handlers and coroutines share that one thread, so a plain
 * handler that blocks stalls the other connections. The record crosses to the test's threads under
 * State's mutex.
 */
#include "testing/https/https_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace norla_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// The unsigned char casts matter: tolower is undefined for the negative values a plain char may
// hold.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

// The pointer goes into `headers` and is null when the name is absent. On an element of what
// requests() returned, it lasts only as long as that copy.
const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return &v;
  }
  return nullptr;
}

std::size_t ReceivedRequest::count(std::string_view name) const {
  std::size_t k = 0;
  for (const auto& [n, v] : headers) k += same_name(n, name) ? 1 : 0;
  return k;
}

struct HttpsServer::State {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Destroyed first on teardown, so suspended connection coroutines end
  // while everything they use still exists.
  std::optional<asio::io_context> io{std::in_place};
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  Handler handler;
  AsyncHandler async_handler;
  std::thread thread;

  // `mu` guards the three records below, which the server's thread writes and the test's threads
  // read; `cv` tells waiters that requests or abandoned grew.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedRequest> requests;
  std::size_t connections = 0;
  std::size_t abandoned = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        // Counted before the TLS handshake, so a client that refuses the certificate still adds
        // one.
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(*io, serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Kept across requests, since a read may already have pulled in the start of the next one. The
    // parser takes a single message and is made anew each turn.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 64 MiB; a larger body makes the read fail, which ends the connection with neither a record
      // nor an answer.
      parser.body_limit(64 * 1024 * 1024);
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      ReceivedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      {
        // Recorded before the handler runs, so wait_requests can return while the answer is still
        // to come. The lock's scope closes before the co_await below, because a coroutine
        // suspended with it held would block the others on this thread.
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      cv.notify_all();
      CannedReply reply = async_handler ? co_await async_handler(std::move(r)) : handler(r);
      if (reply.hold) {
        // A pending read is how the coroutine learns that the client has gone without sending it
        // anything.
        char byte;
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        {
          std::lock_guard lock(mu);
          ++abandoned;
        }
        cv.notify_all();
        co_return;
      }
      if (reply.raw) {
        co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::redirect_error(asio::use_awaitable, ec));
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
      // insert adds a field where set would replace it, so a reply can carry the same header
      // twice.
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      res.body() = std::move(reply.body);
      // Derives the length header from the body, so it has to follow the body's assignment.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }
};

HttpsServer::HttpsServer(const IssuedCertificate& certificate, Handler handler, std::uint16_t port)
    : st_(std::make_unique<State>()) {
  st_->handler = std::move(handler);
  start(certificate, port);
}

HttpsServer::HttpsServer(const IssuedCertificate& certificate, AsyncHandler handler, std::uint16_t port)
    : st_(std::make_unique<State>()) {
  st_->async_handler = std::move(handler);
  start(certificate, port);
}

void HttpsServer::start(const IssuedCertificate& certificate, std::uint16_t port) {
  st_->tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
  st_->tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  st_->acceptor->open(ep.protocol());
  // Has to come before bind to have an effect; it lets a fixed port be taken again soon after an
  // earlier server used it.
  st_->acceptor->set_option(tcp::acceptor::reuse_address(true));
  st_->acceptor->bind(ep);
  st_->acceptor->listen();
  // With port 0 the system picks the number at bind, so it is read back here.
  port_ = st_->acceptor->local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(*st_->io, st_->accept_loop(), asio::detached);
  st_->thread = std::thread([st = st_.get()] { st->io->run(); });
}

// Joining first means no coroutine is running when the context goes. The acceptor refers to the
// context and so is reset before it; resetting the context then destroys the suspended coroutines
// while the TLS context and mutex still exist.
HttpsServer::~HttpsServer() {
  st_->io->stop();
  st_->thread.join();
  st_->acceptor.reset();
  st_->io.reset();
}

std::uint16_t HttpsServer::port() const { return port_; }

boost::asio::any_io_executor HttpsServer::executor() const { return st_->io->get_executor(); }

std::vector<ReceivedRequest> HttpsServer::requests() const {
  std::lock_guard lock(st_->mu);
  return st_->requests;
}

std::size_t HttpsServer::connections() const {
  std::lock_guard lock(st_->mu);
  return st_->connections;
}

// The count runs from the server's start, so a number already reached returns true without
// waiting.
bool HttpsServer::wait_abandoned(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->abandoned >= n; });
}

bool HttpsServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->requests.size() >= n; });
}

}  // namespace norla_testing
