/*
 * Runs a small event service on loopback in two halves: an HTTPS call that trades a bearer token
 * for a short-lived ticket, and a TLS websocket where that ticket buys a subscription. A client
 * gets a ticket for named topics, authenticates with it on the socket, then subscribes to some or
 * all of those topics; published events go to the connections subscribed at that moment. Websocket
 * work runs as coroutines on one thread, so connection state needs no lock. Tickets and the
 * subscriber count are shared with other threads and are guarded by the mutex.
 */
#include "testing/eventbus/event_bus.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "eventbus/v1/ticket.h"
#include "json/codec.h"
#include "testing/https/https_server.h"

namespace norla_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// What one connection or ticket request may make the bus hold.
constexpr std::size_t kFrameLimit = 64 * 1024;
constexpr std::size_t kTopicLimit = 16;
constexpr std::size_t kTopicNameLimit = 128;
constexpr std::size_t kQueuedFrameLimit = 256;
constexpr std::size_t kTicketLimit = 1024;

CannedReply error_reply(unsigned status, std::string message) {
  nlohmann::json e = {{"code", status}, {"message", std::move(message)}};
  return CannedReply{status, {{"content-type", "application/json"}}, nlohmann::json{{"error", e}}.dump(), false,
                     std::nullopt};
}

// Turns 24 random bytes into 48 lower-case hex digits, high half first: the byte 0xa7 becomes
// "a7". Without random bytes the process aborts rather than hand out a predictable ticket.
std::string random_ticket() {
  unsigned char b[24];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Splits the time into whole seconds and the remaining nanoseconds: 1.5 s after the epoch gives 1
// and 500000000. The remainder fits 32 bits because it stays below one billion.
base::Timestamp timestamp_of(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return base::Timestamp{ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
}

}  // namespace

struct EventBus::State : std::enable_shared_from_this<EventBus::State> {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  struct Ticket {
    std::vector<std::string> topics;
    std::chrono::system_clock::time_point expires_at;
  };

  // One websocket; touched only on the bus's thread.
  struct Connection {
    explicit Connection(tcp::socket s, asio::ssl::context& tls) : ws(std::move(s), tls) {}
    Stream ws;
    std::deque<std::string> queued;
    bool writing = false;
    // Stays set once a ticket was accepted; the ticket's expiry is not looked at again for this
    // connection.
    bool authenticated = false;
    bool subscribed = false;
    // What the ticket allows, while the set below holds what the client asked for out of it.
    std::vector<std::string> ticket_topics;
    std::set<std::string> topics;
  };

  explicit State(EventBusOptions o) : options(std::move(o)) {}

  const EventBusOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Optional, so that the destructor can choose when it goes: the acceptor and the suspended
  // coroutines depend on it.
  std::optional<asio::io_context> io{std::in_place};
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::thread thread;
  std::unique_ptr<HttpsServer> api;
  // Weak, because the coroutines serving a connection own it; an entry expires when the last of
  // them ends.
  std::vector<std::weak_ptr<Connection>> connections;  // bus thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Ticket> tickets;
  // Counts connections, not topics: one connection subscribed to three topics adds 1.
  std::size_t subscribed_count = 0;

  CannedReply ticket_call(const ReceivedRequest& req) {
    // Cuts the query off the path; without a '?' the whole target is kept.
    std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    if (path != "/api/v1/realtime/tickets") return error_reply(404, "no such resource");
    if (req.method != "POST") return error_reply(405, "method not allowed");
    const std::string* auth = req.header("authorization");
    if (!auth || *auth != "Bearer " + options.bearer_token) return error_reply(401, "no valid bearer token");
    auto request = json::from_json<eventbus::v1::RealtimeTicketRequest>(req.body);
    if (!request) return error_reply(400, "the body is not a ticket request: " + request.error().message());
    // Sixteen names pass and seventeen do not; each name must be 1 to 128 bytes long. An empty
    // list is accepted and gives a ticket that covers no topic.
    if (request->events.size() > kTopicLimit ||
        std::any_of(request->events.begin(), request->events.end(),
                    [](const std::string& e) { return e.empty() || e.size() > kTopicNameLimit; })) {
      return error_reply(400, "too many or bad event names");
    }
    eventbus::v1::RealtimeTicket out;
    const auto expires = std::chrono::system_clock::now() + options.ticket_lifetime;
    out.ticket = random_ticket();
    out.topics = request->events;
    out.expires_at = timestamp_of(expires);
    {
      std::lock_guard lock(mu);
      // Expired tickets go first, so that only live ones count against the limit; nothing else
      // removes them.
      std::erase_if(tickets, [](const auto& t) { return t.second.expires_at < std::chrono::system_clock::now(); });
      if (tickets.size() >= kTicketLimit) return error_reply(429, "too many live tickets");
      tickets[out.ticket] = Ticket{out.topics, expires};
    }
    return CannedReply{201, {{"content-type", "application/json"}}, json::to_json(out), false, std::nullopt};
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto c = std::make_shared<Connection>(std::move(s), tls);
      // Drops the entries of ended connections here, which keeps the list from growing with every
      // connection ever made.
      std::erase_if(connections, [](const auto& w) { return w.expired(); });
      connections.push_back(c);
      asio::co_spawn(*io, serve(c), asio::detached);
    }
  }

  void set_subscribed(Connection& c, bool on) {
    // Makes the count move once per change: a second subscribe does not add again, and a
    // connection that leaves without having subscribed does not take the unsigned count below
    // zero.
    if (c.subscribed == on) return;
    c.subscribed = on;
    {
      std::lock_guard lock(mu);
      if (on) {
        ++subscribed_count;
      } else {
        --subscribed_count;
      }
    }
    cv.notify_all();
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    beast::error_code ec;
    // One deadline of 15 seconds covers both the TLS handshake and the reading of the HTTP
    // request, so a silent client cannot hold the coroutine.
    beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(15));
    co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    co_await beast::http::async_read(c->ws.next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The websocket layer brings its own timeouts, set below, and Beast wants the TCP stream's
    // timer off before they take over.
    beast::get_lowest_layer(c->ws).expires_never();
    if (!websocket::is_upgrade(req) || req.target() != "/realtime") {
      beast::http::response<beast::http::string_body> res{beast::http::status::not_found, req.version()};
      res.prepare_payload();
      co_await beast::http::async_write(c->ws.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    c->ws.read_message_max(kFrameLimit);
    co_await c->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    c->ws.text(true);
    for (;;) {
      beast::flat_buffer frame;
      co_await c->ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Binary messages are skipped without an answer.
      if (!c->ws.got_text()) continue;
      answer(c, beast::buffers_to_string(frame.data()));
    }
    // Reached however the reading ended, by a close, an error or a cut-off, so the count drops
    // with the connection.
    set_subscribed(*c, false);
  }

  void answer(const std::shared_ptr<Connection>& c, const std::string& text) {
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
    // so gets the error answer.
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string()) {
      return send(c, {{"type", "error"}, {"code", 400}, {"message", "not a frame"}});
    }
    const std::string type = frame["type"];
    // Sent back as it came, whatever its JSON type, so the client can match answers to requests;
    // null when absent.
    nlohmann::json id = frame.contains("id") ? frame["id"] : nlohmann::json();
    auto refuse = [&](int code, const char* message) {
      send(c, {{"type", "error"}, {"id", id}, {"code", code}, {"message", message}});
    };
    if (type == "authenticate") {
      auto t = frame.find("ticket");
      if (t == frame.end() || !t->is_string()) return refuse(400, "no ticket");
      std::optional<Ticket> ticket;
      {
        std::lock_guard lock(mu);
        auto it = tickets.find(t->get<std::string>());
        // The ticket is copied out under the lock and stays in the map, so it can authenticate
        // further connections until it expires.
        if (it != tickets.end() && it->second.expires_at > std::chrono::system_clock::now()) ticket = it->second;
      }
      if (!ticket) return refuse(401, "unknown or expired ticket");
      c->authenticated = true;
      c->ticket_topics = ticket->topics;
      return send(c, {{"type", "authenticated"}, {"id", id}});
    }
    if (type == "subscribe") {
      if (!c->authenticated) return refuse(401, "not authenticated");
      auto topics = frame.find("topics");
      if (topics == frame.end() || !topics->is_array()) return refuse(400, "no topics");
      // Collected apart, so a refusal halfway leaves the earlier subscription as it was. On
      // success it replaces the old set: a client on "a" that subscribes to "b" gets only "b" from
      // then on.
      std::set<std::string> wanted;
      for (const auto& t : *topics) {
        if (!t.is_string()) return refuse(400, "a topic is not a string");
        if (std::find(c->ticket_topics.begin(), c->ticket_topics.end(), t.get<std::string>()) ==
            c->ticket_topics.end()) {
          return refuse(403, "the ticket does not cover the topic");
        }
        wanted.insert(t.get<std::string>());
      }
      c->topics = std::move(wanted);
      // The answer is queued before the count rises, so an event published after wait_subscribed
      // returns comes behind it.
      send(c, {{"type", "subscribed"}, {"id", id}, {"topics", c->topics}});
      return set_subscribed(*c, true);
    }
    if (type == "ping") return send(c, {{"type", "pong"}, {"id", id}});
    refuse(400, "unknown frame type");
  }

  void send(const std::shared_ptr<Connection>& c, const nlohmann::json& frame) {
    // A reader that does not keep up is cut off rather than queued for.
    if (c->queued.size() >= kQueuedFrameLimit) {
      // Closing the socket makes the pending read fail, which ends the serving coroutine and
      // lowers the subscriber count.
      beast::get_lowest_layer(c->ws).close();
      return;
    }
    c->queued.push_back(frame.dump());
    if (!c->writing) asio::co_spawn(*io, write_queued(c), asio::detached);
  }

  asio::awaitable<void> write_queued(std::shared_ptr<Connection> c) {
    c->writing = true;
    while (!c->queued.empty()) {
      // Taken out of the queue first: the buffer must stay put during the write, while send may
      // append to the queue.
      std::string text = std::move(c->queued.front());
      c->queued.pop_front();
      beast::error_code ec;
      co_await c->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // After a failed write the stream is of no more use, so the remaining frames are dropped.
        c->queued.clear();
        break;
      }
    }
    c->writing = false;
  }

  // Runs on the bus thread. Topics match by exact name, and each event travels as a list of one
  // message.
  void deliver(const std::string& event, const nlohmann::json& data) {
    nlohmann::json frame = {{"type", "messages"},
                            {"messages", nlohmann::json::array({{{"event", event}, {"data", data}}})}};
    for (const auto& w : connections) {
      auto c = w.lock();
      if (c && c->subscribed && c->topics.contains(event)) send(c, frame);
    }
  }
};

EventBus::EventBus(EventBusOptions options) : st_(std::make_shared<State>(std::move(options))) {
  auto cert = st_->options.authority->issue_server({st_->options.host}, {"127.0.0.1"});
  // The handler holds a plain pointer, since a shared one would make the state own itself; the
  // destructor stops this server before the state goes.
  st_->api = std::make_unique<HttpsServer>(
      cert, HttpsServer::Handler([st = st_.get()](const ReceivedRequest& r) { return st->ticket_call(r); }),
      st_->options.api_port);
  st_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  st_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), st_->options.realtime_port);
  st_->acceptor->open(ep.protocol());
  st_->acceptor->set_option(tcp::acceptor::reuse_address(true));
  st_->acceptor->bind(ep);
  st_->acceptor->listen();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(*st_->io, st_->accept_loop(), asio::detached);
  st_->thread = std::thread([st = st_.get()] { st->io->run(); });
}

// The order matters: the HTTPS server goes first, as its handler uses the state, then the bus
// thread is joined so nothing runs any more. The context goes last, after the acceptor built on
// it, and destroys the suspended coroutines and unrun publishes, whose shared pointers would
// otherwise keep the state alive.
EventBus::~EventBus() {
  st_->api.reset();
  st_->io->stop();
  st_->thread.join();
  st_->acceptor.reset();
  st_->connections.clear();
  st_->io.reset();
}

std::string EventBus::api_url() const {
  return "https://" + st_->options.host + ":" + std::to_string(api_port());
}

std::string EventBus::realtime_url() const {
  return "wss://" + st_->options.host + ":" + std::to_string(realtime_port()) + "/realtime";
}

std::uint16_t EventBus::api_port() const { return st_->api->port(); }
std::uint16_t EventBus::realtime_port() const { return st_->acceptor->local_endpoint().port(); }

void EventBus::publish(const std::string& event, const std::string& data) {
  auto parsed = nlohmann::json::parse(data, nullptr, false);
  // Text that is not JSON is delivered as an empty object.
  if (parsed.is_discarded()) parsed = nlohmann::json::object();
  // Only queues the delivery and returns; an event that finds no subscriber when it runs is not
  // kept for later ones.
  asio::post(*st_->io, [st = st_, event, parsed = std::move(parsed)] { st->deliver(event, parsed); });
}

std::size_t EventBus::subscribed() const {
  std::lock_guard lock(st_->mu);
  return st_->subscribed_count;
}

// Returns true as soon as at least n connections are subscribed at the same time, false if the
// limit passes first.
bool EventBus::wait_subscribed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->subscribed_count >= n; });
}

}  // namespace norla_testing
