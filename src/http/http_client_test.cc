/*
 * Drives the HTTP client over real loopback sockets and checks trust, host name checks, the fields
 * sent, limits, streaming, HTTP/2 and the reading of authority files. The fixture owns a test
 * runtime and a certificate authority: each test starts a server, builds a client through
 * `build_http_client`, and runs the client's tasks on that runtime. Sockets move in real time
 * while the runtime's clock stands still unless a test advances it or asks for advancing time. A
 * test of a time limit therefore first lets the network settle with short real runs, then steps
 * the clock up to the limit. Servers record what reached them, so a test can also show that
 * nothing was sent.
 */
#include "http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/race.h"
#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "base/version.h"
#include "http/connector.h"
#include "testing/http2/node_http2_server.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace {

using base::testing::TestRuntime;
using http::HttpError;
using http::Request;
using http::Response;
using norla_testing::CannedReply;
using norla_testing::HttpsServer;
using norla_testing::ReceivedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;

// A name that resolves nowhere in public DNS, since `.test` is reserved for testing. Clients reach
// it through the override in `make_client`, and the server certificates are issued for it.
constexpr std::string_view kHost = "service.test";

// googletest builds a new fixture for each test, so no connection pool, clock or authority carries
// over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // The runtime outlives every client and server of a test.
  TestRuntime rt;
  // Signs the certificates of the test servers. A client accepts them when this authority's PEM is
  // handed to it, which is what `trust_ca` switches.
  norla_testing::TestAuthority ca;

  // With `trust_ca` false the list of authority files stays empty and the client has just the
  // system's roots, so a handshake with a server certified by `ca` fails.
  std::shared_ptr<http::HttpClient> make_client(bool trust_ca, bool override_host = true) {
    std::vector<base::Bytes> ca_files;
    if (trust_ca) ca_files.push_back(base::Bytes::copy_from(ca.cert_pem()));
    http::AddressTable addresses;
    if (override_host) {
      // Port 0 keeps the port of the request's URL, so one client can reach servers on whatever
      // free port each was given.
      addresses.emplace(std::string(kHost), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    auto c = http::build_http_client(rt.executor(), ca_files, std::move(addresses), base::kUserAgent);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c->http;
  }

  // Two results are nested here: the outer one says whether the runtime ran the task to its end,
  // the inner one is the HTTP outcome and is left to the test. Frozen time means that a slow
  // machine cannot run into a request limit.
  base::Result<Response, HttpError> send(http::HttpClient& client, Request request) {
    auto r = rt.run(client.send(std::move(request)), TestRuntime::Time::frozen);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Runs `task` to its end; for results that cannot be copied.
  template <typename T>
  T finish(base::Task<T> task, TestRuntime::Time time = TestRuntime::Time::frozen) {
    // Filled by the wrapper coroutine and moved out afterwards, so `T` needs no default
    // constructor and may be move-only, as a result holding a `ResponseStream` is.
    std::optional<T> out;
    auto ran = rt.run([](base::Task<T> t, std::optional<T>& o) -> base::Task<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out), time);
    EXPECT_TRUE(ran.has_value());
    return std::move(*out);
  }

  static std::string url(std::uint16_t port, std::string_view path, std::string_view host = kHost) {
    return "https://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  }

  static Request get(std::string u) {
    Request r;
    r.url = std::move(u);
    return r;
  }
};

// A plain HTTP listener on loopback that answers one connection with the
// bytes the test hands it, when it hands them, and otherwise keeps quiet.
class ScriptedServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached `accept4` yet.
  ScriptedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // `sin_port` is still 0 from the initialisation, so the kernel picks a free port;
    // `getsockname` writes it back into `a`, from where `port_` is taken. The chain stops at the
    // first call that fails.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread can be waiting in `accept4` or on `cv_`. Shutting the listener down ends the first
  // wait when no client ever came, and `done_` with the notification ends the second.
  ~ScriptedServer() {
    {
      // Setting the flag under the lock keeps it from falling between the thread's check of the
      // condition and its going to sleep, which would lose the wake-up.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the listener is closed, so the thread never uses a descriptor number that has
    // been closed and perhaps given out again.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // May be called before any client has connected: the bytes wait in `out_` until `serve` has read
  // a request's header. Each call becomes a separate `send`, in the order of the calls.
  void write(std::string bytes) {
    {
      std::lock_guard lock(mu_);
      out_.push_back(std::move(bytes));
    }
    cv_.notify_all();
  }

 private:
  // Runs on `thread_` and serves a single connection. It reads up to the blank line that ends the
  // request header, ignores what the request says, then sends queued pieces until the destructor
  // sets `done_`. The connection stays open between pieces, so the client sees a stalled answer
  // rather than an ended one.
  void serve() {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    // Searches everything received so far, not just the last piece, because the four bytes of the
    // blank line may be split over two reads.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return done_ || !out_.empty(); });
      // Checked before the queue, so pieces still unsent at destruction are dropped.
      if (done_) break;
      std::string next = std::move(out_.front());
      out_.pop_front();
      // Released while sending, so that a client that reads slowly blocks this thread and not a
      // test calling `write`. The piece was already moved out of the queue.
      lock.unlock();
      ::send(c, next.data(), next.size(), MSG_NOSIGNAL);
      lock.lock();
    }
    ::close(c);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool done_ = false;
};

// The fourth field is false here, so the answer is completed; tests that need a request left
// hanging pass true there.
CannedReply ok(std::string body = "hello") { return CannedReply{200, {}, std::move(body), false, std::nullopt}; }

TEST_F(HttpClientTest, TrustsTheExtraAuthorityAndConnectsToTheOverrideUnderTheRealName) {
  HttpsServer server(ca.issue_server({std::string(kHost)}), [](const ReceivedRequest&) { return ok(); });

  auto trusted = make_client(true);
  auto r = send(*trusted, get(url(server.port(), "/hello")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.as_string_view(), "hello");
  EXPECT_EQ(r->version, http::Version::http1_1);
  auto seen = server.requests();
  // Asserted rather than expected, since indexing `seen[0]` on an empty list would be undefined.
  ASSERT_EQ(seen.size(), 1u);
  // The name was never looked up, yet it is the name the request carries.
  EXPECT_EQ(*seen[0].header("host"), std::string(kHost) + ":" + std::to_string(server.port()));
  // Spelled out instead of taken from `base::kUserAgent`, so a change of that constant fails here
  // until this text is changed with it.
  EXPECT_EQ(*seen[0].header("user-agent"), "marquen-norla-desktop/0.1.4");

  // A separate client has its own connection pool, so it cannot reuse the connection the first one
  // already verified and must do a handshake of its own.
  auto untrusted = make_client(false);
  auto refused = send(*untrusted, get(url(server.port(), "/hello")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::transport);
  EXPECT_THAT(refused.error().text(), HasSubstr("certificate"));
  // Still the one request from the trusting client: the refused handshake ended before any request
  // was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RefusesACertificateForAnotherName) {
  // The issuer is trusted by the client below, so the name is the one thing left that can make the
  // handshake fail.
  HttpsServer server(ca.issue_server({"other.test"}), [](const ReceivedRequest&) { return ok(); });
  auto client = make_client(true);

  // Through the override: the connection goes to 127.0.0.1, the check is
  // still against service.test.
  auto r = send(*client, get(url(server.port(), "/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::transport);

  // By address: the certificate names no IP address.
  auto by_ip = send(*client, get(url(server.port(), "/", "127.0.0.1")));
  ASSERT_FALSE(by_ip.has_value());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, SendsOnlyTheFieldsItIsGiven) {
  HttpsServer server(ca.issue_server({std::string(kHost)}), [](const ReceivedRequest&) { return ok(); });
  auto client = make_client(true);

  Request post = get(url(server.port(), "/post"));
  post.method = "POST";
  // The caller states the length itself although a POST without a body is given a zero length
  // anyway. The count below checks that the two do not add up to a duplicate field.
  post.headers.add("content-length", "0");
  ASSERT_TRUE(send(*client, post).has_value());

  Request query = get(url(server.port(), "/projects"));
  query.method = "QUERY";
  query.headers.add("content-type", "application/json");
  query.headers.add("accept", "application/json");
  // libcurl takes a header written as "name:" with nothing after it as an order to remove that
  // header, so an empty value needs its own form to be sent at all.
  query.headers.add("x-empty", "");
  query.body = base::Bytes::copy_from(R"({"page":1})");
  ASSERT_TRUE(send(*client, query).has_value());

  Request del = get(url(server.port(), "/thing"));
  del.method = "DELETE";
  ASSERT_TRUE(send(*client, del).has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].count("content-length"), 1u);
  EXPECT_EQ(*seen[0].header("content-length"), "0");
  EXPECT_EQ(seen[0].header("content-type"), nullptr);
  EXPECT_EQ(seen[0].header("accept"), nullptr);
  EXPECT_EQ(seen[0].header("expect"), nullptr);

  EXPECT_EQ(seen[1].method, "QUERY");
  EXPECT_EQ(seen[1].target, "/projects");
  EXPECT_EQ(seen[1].body, R"({"page":1})");
  EXPECT_EQ(*seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].count("accept"), 1u);
  EXPECT_EQ(*seen[1].header("accept"), "application/json");
  ASSERT_NE(seen[1].header("x-empty"), nullptr);
  EXPECT_EQ(*seen[1].header("x-empty"), "");

  EXPECT_EQ(seen[2].method, "DELETE");
  // Unlike the POST, a DELETE without a body announces no length at all.
  EXPECT_EQ(seen[2].header("content-length"), nullptr);
  EXPECT_EQ(seen[2].header("content-type"), nullptr);
  EXPECT_TRUE(seen[2].body.empty());
}

TEST_F(HttpClientTest, RefusesRequestsThatCannotBeSentSafely) {
  HttpsServer server(ca.issue_server({std::string(kHost)}), [](const ReceivedRequest&) { return ok(); });
  auto client = make_client(true);

  struct Case {
    const char* name;
    Request request;
  };
  // Each case spoils one part of a request that is otherwise valid for the running server, so a
  // refusal can be put down to that part.
  auto with_header = [&](std::string n, std::string v) {
    Request r = get(url(server.port(), "/"));
    r.headers.add(std::move(n), std::move(v));
    return r;
  };
  auto with_method = [&](std::string m) {
    Request r = get(url(server.port(), "/"));
    r.method = std::move(m);
    return r;
  };
  auto with_url = [](std::string u) { return get(std::move(u)); };
  // Sent as it stands, the first value would end its field at the line break and start a second
  // field, `x-injected`. The NUL case passes the length 3 explicitly, because a string built from
  // the bare literal would stop at "a".
  std::vector<Case> cases = {
      {"value with a line break", with_header("authorization", "Bearer x\r\nx-injected: 1")},
      {"value with a NUL", with_header("x-a", std::string("a\0b", 3))},
      {"name with a blank", with_header("x a", "1")},
      {"empty name", with_header("", "1")},
      {"method with a blank", with_method("GET /x")},
      {"empty method", with_method("")},
      {"not http", with_url("file:///etc/passwd")},
      {"no URL", with_url("")},
  };
  for (auto& c : cases) {
    auto r = send(*client, std::move(c.request));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, HttpError::Kind::invalid_request) << c.name << ": " << r.error().text();
  }
  // The refusals happen before anything is sent: even the cases aimed at the live server left no
  // request there.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, LimitsTheBodyWhileReading) {
  constexpr std::size_t kLimit = 100000;
  HttpsServer server(ca.issue_server({std::string(kHost)}), [&](const ReceivedRequest& r) {
    // The path carries the wanted body size: "/100000" loses its slash and yields a body of 100000
    // bytes.
    std::size_t n = std::stoul(r.target.substr(1));
    // Status 404 shows that the body of an error answer is read and limited like any other.
    return CannedReply{404, {}, std::string(n, 'x'), false, std::nullopt};
  });
  auto client = make_client(true);

  // The limit is inclusive: 0, 99999 and 100000 bytes pass, and the request for 100001 below is
  // the first to fail.
  for (std::size_t n : {std::size_t{0}, kLimit - 1, kLimit}) {
    Request req = get(url(server.port(), "/" + std::to_string(n)));
    req.body_limit = kLimit;
    EXPECT_EQ(Request().body_limit, http::kDefaultBodyLimit);
    auto r = send(*client, req);
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().text();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body.size(), n);
  }
  Request over = get(url(server.port(), "/" + std::to_string(kLimit + 1)));
  over.body_limit = kLimit;
  auto r = send(*client, over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::body_limit);
  EXPECT_EQ(r.error().text(), "the response body exceeded 100000 bytes");

  // The client is still usable afterwards.
  Request again = get(url(server.port(), "/5"));
  again.body_limit = kLimit;
  EXPECT_TRUE(send(*client, again).has_value());
}

TEST_F(HttpClientTest, AStoppedTaskGivesUpItsTransfer) {
  // "/hold" leaves the exchange open so that the task can be stopped in the middle of it; any
  // other path is answered, for the request sent afterwards.
  HttpsServer server(ca.issue_server({std::string(kHost)}), [](const ReceivedRequest& r) {
    return r.target == "/hold" ? CannedReply{200, {}, "", true, std::nullopt} : ok();
  });
  auto client = make_client(true);

  std::optional<base::Result<Response, HttpError>> out;
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine
  // frame. Captures would live in the lambda object, which is destroyed at the end of this
  // statement while the task is still running.
  auto task = rt.spawn([](std::shared_ptr<http::HttpClient> c, std::string u,
                          std::optional<base::Result<Response, HttpError>>& o) -> base::Task<void> {
    o.emplace(co_await c->send(get(u)));
  }(client, url(server.port(), "/hold"), out));
  // The server records requests on its own time, so the runtime is run in slices of 10 ms of real
  // time until one shows up, giving up after about 5 seconds. Stopping earlier could hit a
  // transfer that had not yet sent anything.
  for (int i = 0; i < 500 && server.requests().empty(); ++i) rt.context().run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(client->active_transfers_for_testing(), 1u);

  task.stop();
  rt.run_until_idle();
  EXPECT_EQ(client->active_transfers_for_testing(), 0u);
  // On HTTP/1.1 an abandoned exchange closes its connection.
  EXPECT_TRUE(server.wait_abandoned(1, std::chrono::seconds(10)));
  // The stopped coroutine never got past its `co_await`, so nothing was stored.
  EXPECT_FALSE(out.has_value());

  auto next = send(*client, get(url(server.port(), "/after")));
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpClientTest, ConnectionSetUpIsLimitedOnTheCallersClock) {
  // A listener that never accepts: TCP connects, the TLS handshake stalls.
  asio::io_context other;
  asio::ip::tcp::acceptor silent(other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = make_client(true);

  std::optional<base::Result<Response, HttpError>> out;
  auto task = rt.spawn([](std::shared_ptr<http::HttpClient> c, std::string u,
                          std::optional<base::Result<Response, HttpError>>& o) -> base::Task<void> {
    o.emplace(co_await c->send(get(u)));
  }(client, url(silent.local_endpoint().port(), "/"), out));
  // Real time for the TCP connection to come up and the handshake to start; the runtime's clock
  // has not moved yet.
  rt.context().run_for(std::chrono::milliseconds(200));
  // The client has the default connect limit of 15 seconds: after 14 the request is still pending,
  // and one more second reaches the limit. The 60 second limit of the whole request is far off, so
  // the error kind is `connect_timeout` and not `timeout`.
  rt.advance(std::chrono::seconds(14));
  EXPECT_FALSE(out.has_value());
  rt.advance(std::chrono::seconds(1));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, HttpError::Kind::connect_timeout);
  EXPECT_EQ(out->error().text(), "the connection timed out");
  EXPECT_EQ(client->active_transfers_for_testing(), 0u);
}

TEST_F(HttpClientTest, ARequestLimitCoversTheWholeExchange) {
  HttpsServer server(ca.issue_server({std::string(kHost)}), [](const ReceivedRequest&) {
    return CannedReply{200, {}, "", true, std::nullopt};
  });
  auto client = make_client(true);

  std::optional<base::Result<Response, HttpError>> out;
  Request req = get(url(server.port(), "/slow"));
  req.timeout = std::chrono::seconds(20);
  auto task = rt.spawn([](std::shared_ptr<http::HttpClient> c, Request r,
                          std::optional<base::Result<Response, HttpError>>& o) -> base::Task<void> {
    o.emplace(co_await c->send(std::move(r)));
  }(client, req, out));
  for (int i = 0; i < 500 && server.requests().empty(); ++i) rt.context().run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests().size(), 1u);
  // The clock stood still while the request travelled, so the 20 seconds count from here: pending
  // at 19, ended at 20. That the task survives second 15 also shows that the connect limit stops
  // mattering once the connection is up.
  rt.advance(std::chrono::seconds(19));
  EXPECT_FALSE(out.has_value());
  rt.advance(std::chrono::seconds(1));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, HttpError::Kind::timeout);
  EXPECT_TRUE(server.wait_abandoned(1, std::chrono::seconds(10)));
}

TEST_F(HttpClientTest, ARequestWithoutALimitOfItsOwnEndsAtTheClientsDefault) {
  HttpsServer server(ca.issue_server({std::string(kHost)}), [](const ReceivedRequest&) {
    return CannedReply{200, {}, "", true, std::nullopt};
  });
  auto client = make_client(true);
  // The steps of 59 and 1 seconds below depend on this default; a changed default fails here
  // first, with a clearer message.
  ASSERT_EQ(client->options().request_timeout, std::chrono::seconds(60));

  std::optional<base::Result<Response, HttpError>> out;
  auto task = rt.spawn([](std::shared_ptr<http::HttpClient> c, Request r,
                          std::optional<base::Result<Response, HttpError>>& o) -> base::Task<void> {
    o.emplace(co_await c->send(std::move(r)));
  }(client, get(url(server.port(), "/silent")), out));
  for (int i = 0; i < 500 && server.requests().empty(); ++i) rt.context().run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests().size(), 1u);
  rt.advance(std::chrono::seconds(59));
  EXPECT_FALSE(out.has_value());
  rt.advance(std::chrono::seconds(1));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, HttpError::Kind::timeout);
  EXPECT_TRUE(server.wait_abandoned(1, std::chrono::seconds(10)));
}

TEST_F(HttpClientTest, AStreamHoldsAtMostItsWindowAndKeepsTheBodyLimit) {
  // Five windows' worth of data, 5242880 bytes, so the transfer must pause and resume several
  // times.
  constexpr std::size_t kBody = 5u << 20;
  std::string body(kBody, '\0');
  // Neighbouring bytes always differ (the first are 0, 1, 2), so bytes dropped or shifted at a
  // pause show up in the comparison with `got`.
  for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>(i * 131 >> 7);
  HttpsServer server(ca.issue_server({std::string(kHost)}),
                     [&](const ReceivedRequest&) { return CannedReply{200, {}, body, false, std::nullopt}; });
  auto client = make_client(true);

  Request req = get(url(server.port(), "/big"));
  // Exactly the size of the body, which still passes; the second half of the test lowers it by
  // one.
  req.body_limit = kBody;
  auto stream = finish(client->open(req));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_EQ(stream->head().url, url(server.port(), "/big"));
  EXPECT_EQ(*stream->head().headers.find("content-length"), std::to_string(kBody));
  // Unread, the answer stops at the window instead of piling up.
  for (int i = 0; i < 30; ++i) rt.context().run_for(std::chrono::milliseconds(10));
  std::string got;
  std::size_t largest = 0;
  while (true) {
    auto piece = finish(stream->next());
    ASSERT_TRUE(piece.has_value()) << piece.error().text();
    // An empty optional is the regular end of the body; a failure was already caught by the
    // assertion above.
    if (!*piece) break;
    largest = std::max(largest, (*piece)->size());
    got += (*piece)->as_string_view();
  }
  EXPECT_TRUE(got == body);
  // The first read comes after the transfer has had time to fill up and returns all that waited.
  // It must hold at least the full window of 1048576 bytes, so the pause does not come too early,
  // and at most 65536 more, so it does come.
  EXPECT_GE(largest, http::ResponseStream::kStreamWindow);
  EXPECT_LE(largest, http::ResponseStream::kStreamWindow + 65536);

  req.body_limit = kBody - 1;
  // Opening succeeds although the declared length is already over the limit by one byte: the limit
  // is enforced on the bytes as they arrive, and the error comes from `next`.
  auto over = finish(client->open(req));
  ASSERT_TRUE(over.has_value()) << over.error().text();
  std::size_t total = 0;
  // Declared outside the loop because the loop ends both on a failure and on the end of the body,
  // and the assertion after it has to tell which one it was.
  base::Result<std::optional<base::Bytes>, HttpError> piece;
  while ((piece = finish(over->next())) && *piece) total += (*piece)->size();
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().kind, HttpError::Kind::body_limit);
  EXPECT_LT(total, kBody);
}

TEST_F(HttpClientTest, AStreamThatStallsMidBodyEndsAtTheRequestsLimitAndAnAbandonedReadLosesNothing) {
  ScriptedServer server;
  auto client = make_client(true);
  Request req = get("http://127.0.0.1:" + std::to_string(server.port()) + "/setup.exe");
  req.timeout = std::chrono::seconds(20);
  // Announces 100 bytes and delivers 10, so the client keeps waiting for the rest. Queued before
  // the client connects; the server sends it once the request has arrived.
  server.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  // Taken before `open`, because the request's limit runs from there and not from the first read.
  const auto start = rt.clock().now();
  auto stream = finish(client->open(req));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  // Turns one read into text so that its three outcomes, bytes, the end and an error, can be
  // compared in one line.
  auto text = [&](TestRuntime::Time time) -> std::string {
    auto piece = finish(stream->next(), time);
    if (!piece) return "error: " + piece.error().text();
    return *piece ? std::string((*piece)->as_string_view()) : "(end)";
  };
  EXPECT_EQ(text(TestRuntime::Time::frozen), "0123456789");

  // A read given up by its caller takes nothing with it.
  auto given_up = finish(base::timeout(std::chrono::seconds(5), stream->next()), TestRuntime::Time::advancing);
  EXPECT_FALSE(given_up.has_value());
  // Sent after the read was given up. The next read must deliver it whole, which shows that the
  // abandoned one left the stream usable and took no bytes.
  server.write("abc");
  EXPECT_EQ(text(TestRuntime::Time::frozen), "abc");

  // The abandoned read used up 5 of the 20 seconds, so this one ends after the remaining 15. The
  // check below would fail if a read restarted the limit.
  EXPECT_EQ(text(TestRuntime::Time::advancing), "error: the request timed out");
  EXPECT_EQ(rt.clock().now() - start, std::chrono::seconds(20));
  // Assigning an error destroys the stream held in the result, which is how it is dropped while
  // the variable lives on. The runtime then gets a turn before the transfers are counted.
  stream = base::make_unexpected(HttpError{HttpError::Kind::transport, "dropped"});
  rt.run_until_idle();
  EXPECT_EQ(client->active_transfers_for_testing(), 0u);
}

TEST_F(HttpClientTest, NegotiatesHttp2AndMultiplexesConcurrentRequests) {
  norla_testing::NodeHttp2Server server(ca.issue_server({std::string(kHost)}));
  auto client = make_client(true);

  Request query = get(url(server.port(), "/echo"));
  query.method = "QUERY";
  query.headers.add("content-type", "application/json");
  query.body = base::Bytes::copy_from("{}");
  // Sets up the HTTP/2 connection before the burst, so the concurrent requests find one to share.
  auto first = send(*client, query);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->version, http::Version::http2);
  EXPECT_EQ(first->body.as_string_view(), R"({"method":"QUERY","path":"/echo","version":"2.0","body":"{}"})");
  // HTTP/2 sends field names in lower case, so this lookup succeeds only because `find` ignores
  // case.
  EXPECT_EQ(*first->headers.find("Content-Type"), "application/json");

  constexpr int kRequests = 100;
  std::vector<base::JoinHandle<base::Result<Response, HttpError>>> tasks;
  // All are spawned before the runtime is run again, so they are under way together instead of one
  // after another.
  for (int i = 0; i < kRequests; ++i) {
    tasks.push_back(rt.spawn(client->send(get(url(server.port(), "/n/" + std::to_string(i))))));
  }
  auto all = rt.run(
      [](std::vector<base::JoinHandle<base::Result<Response, HttpError>>>& ts) -> base::Task<int> {
        int good = 0;
        for (std::size_t i = 0; i < ts.size(); ++i) {
          auto r = co_await ts[i].join();
          // Checks that the task was joined, that the request succeeded and that the status is
          // 200. The quote after the number makes the match exact: without it, "/n/1" would also
          // be found in the answer for "/n/10".
          if (r && *r && (*r)->status == 200 &&
              (*r)->body.as_string_view().find("/n/" + std::to_string(i) + "\"") != std::string_view::npos) {
            ++good;
          }
        }
        co_return good;
      }(tasks),
      TestRuntime::Time::frozen);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, kRequests);

  auto stats = send(*client, get(url(server.port(), "/stats")));
  ASSERT_TRUE(stats.has_value());
  // One session for all requests of this test means that they shared a single connection.
  EXPECT_EQ(stats->body.as_string_view(), R"({"sessions":1,"aborted":0})");
}

TEST_F(HttpClientTest, AStoppedTaskResetsOnlyItsHttp2Stream) {
  norla_testing::NodeHttp2Server server(ca.issue_server({std::string(kHost)}));
  auto client = make_client(true);
  // Brings the connection up first, so the held request is a further stream on it and the session
  // count can show whether the connection survived.
  ASSERT_TRUE(send(*client, get(url(server.port(), "/warm"))).has_value());

  auto held = rt.spawn(client->send(get(url(server.port(), "/hold"))));
  for (int i = 0; i < 50; ++i) rt.context().run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client->active_transfers_for_testing(), 1u);
  held.stop();
  rt.run_until_idle();
  EXPECT_EQ(client->active_transfers_for_testing(), 0u);

  std::string stats;
  // The reset reaches the server some time after the local transfer is gone, so its counters are
  // polled, up to 100 times. Each poll is itself a request that must succeed.
  for (int i = 0; i < 100; ++i) {
    auto r = send(*client, get(url(server.port(), "/stats")));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    stats = std::string(r->body.as_string_view());
    if (stats.find("\"aborted\":1") != std::string::npos) break;
    rt.context().run_for(std::chrono::milliseconds(20));
  }
  // The stream was reset and the connection stayed.
  EXPECT_EQ(stats, R"({"sessions":1,"aborted":1})");
}

TEST(ReadPemCertificates, TakesEveryCertificateSectionAndNothingElse) {
  norla_testing::TestAuthority a("first");
  norla_testing::TestAuthority b("second");
  auto leaf = a.issue_server({"x.test"});
  auto bytes = [](const std::string& s) { return base::Bytes::copy_from(s); };

  // Text, a certificate, a private key and another certificate in a row: the text and the key are
  // passed over without ending the search.
  auto two = http::read_pem_certificates(bytes("leading text\n" + a.cert_pem() + leaf.key_pem + b.cert_pem()));
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->size(), 2u);

  // Input without a certificate is a success with an empty list, not an error; so is the file
  // holding just a key.
  auto empty = http::read_pem_certificates(bytes(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto key_only = http::read_pem_certificates(bytes(leaf.key_pem));
  ASSERT_TRUE(key_only.has_value());
  EXPECT_TRUE(key_only->empty());

  // A certificate in DER form holds no PEM section.
  auto der = http::read_pem_certificates((*two)[0]);
  ASSERT_TRUE(der.has_value());
  EXPECT_TRUE(der->empty());

  // Cut right before the end marker. A section that was begun and not finished is an error, unlike
  // input that has no section at all.
  std::string cut = a.cert_pem().substr(0, a.cert_pem().find("-----END"));
  EXPECT_FALSE(http::read_pem_certificates(bytes(cut)).has_value());
}

TEST_F(HttpClientTest, BuildingChecksTheAuthorityFiles) {
  norla_testing::TestAuthority other("other");
  auto bytes = [](const std::string& s) { return base::Bytes::copy_from(s); };
  // Three certificates over two files, a key among them: all usable.
  auto built = http::build_http_client(rt.executor(),
                                       {bytes(ca.cert_pem() + ca.issue_server({"a"}).key_pem + other.cert_pem()),
                                        bytes(ca.issue_server({"b"}).cert_pem), bytes("")},
                                       {}, base::kUserAgent);
  // The empty third file is accepted too, in line with `read_pem_certificates` returning an empty
  // list for it.
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_NE(built->tls, nullptr);
  // Building again in the same process is fine.
  EXPECT_TRUE(http::build_http_client(rt.executor(), {}, {}, base::kUserAgent).has_value());

  std::string cut = ca.cert_pem().substr(0, ca.cert_pem().find("-----END"));
  auto broken = http::build_http_client(rt.executor(), {bytes(cut)}, {}, base::kUserAgent);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, http::ConnectorError::Kind::ca_file);
  EXPECT_THAT(broken.error().text(), StartsWith("the certificate authority file is not usable: "));

  // A section that is PEM but not a certificate inside.
  std::string fake = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto bad_cert = http::build_http_client(rt.executor(), {bytes(fake)}, {}, base::kUserAgent);
  ASSERT_FALSE(bad_cert.has_value());
  EXPECT_EQ(bad_cert.error().kind, http::ConnectorError::Kind::ca_file);
}

TEST_F(HttpClientTest, TheSharedTlsConfigurationTrustsTheExtraAuthority) {
  HttpsServer server(ca.issue_server({std::string(kHost)}), [](const ReceivedRequest&) { return ok(); });
  // Does a blocking handshake on its own `io_context`, using the TLS context that
  // `build_http_client` returns next to the client. This covers connections made outside the HTTP
  // client with the same trust.
  auto handshake = [&](bool trust, std::string name) {
    std::vector<base::Bytes> ca_files;
    if (trust) ca_files.push_back(base::Bytes::copy_from(ca.cert_pem()));
    // No overrides are needed, since the socket below connects to the loopback address directly.
    auto c = http::build_http_client(rt.executor(), ca_files, {}, base::kUserAgent);
    EXPECT_TRUE(c.has_value());
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, *c->tls);
    stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // The name check is set per stream by whoever connects; the authorities to trust come from the
    // shared context.
    stream.set_verify_callback(asio::ssl::host_name_verification(name));
    base::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
  };
  // The first call has both the authority and the right name. Each of the other two changes one of
  // them and must fail.
  EXPECT_TRUE(handshake(true, std::string(kHost)));
  EXPECT_FALSE(handshake(true, "other.test"));
  EXPECT_FALSE(handshake(false, std::string(kHost)));
}

TEST_F(HttpClientTest, ConnectServiceHostUsesTheOverrideWithTheGivenPort) {
  asio::io_context other;
  // Nothing is accepted here: the kernel completes the connection for a listening socket by
  // itself, which is all the connecting side needs.
  asio::ip::tcp::acceptor listener(other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  http::AddressTable addresses;
  // Written in another letter case than the name asked for below, so the lookup has to ignore
  // case. Port 0 leaves the choice to the port passed to `connect_service_host`.
  addresses.emplace("Events.Service.Test", asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  auto r = rt.run(
      [](const http::AddressTable& a, std::uint16_t port) -> base::Task<bool> {
        auto s = co_await http::connect_service_host("events.service.test", port, a);
        co_return s.has_value() && s->remote_endpoint().port() == port;
      }(addresses, listener.local_endpoint().port()),
      TestRuntime::Time::frozen);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

}  // namespace
