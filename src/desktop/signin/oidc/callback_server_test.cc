/*
 * Runs the callback server over real loopback sockets and checks both sides: the outcome the
 * sign-in gets and the exact bytes the browser would get. serve_one plays one complete exchange
 * and carries the decision table and the size tests. The tests of early closing, missing line ends
 * and reset connections set up their own sockets, because they need control over when the client
 * stops sending or the clock moves. The page texts and query_value are tested directly, without a
 * connection.
 */
#include "desktop/signin/oidc/callback_server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/race.h"
#include "base/testing/test_runtime.h"

namespace desktop_signin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::testing::TestRuntime;

struct Served {
  CallbackOutcome outcome;
  std::string answer;  // everything the client received
};

// Connects a client to a loopback listener, sends `request` (then keeps the
// sending side open), serves the accepted connection and collects the answer.
base::Task<Served> serve_one(std::string request, std::string state) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which local_endpoint() then reports to the client.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  tcp::socket client(ex);
  // Connecting before accepting works within one coroutine because the system completes the
  // connection into the listener's queue.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  // Nobody reads yet while this is written, so the whole request has to fit into the socket
  // buffers; otherwise the coroutine would wait forever.
  co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
  boost::beast::tcp_stream stream(std::move(accepted));
  Served out;
  out.outcome = co_await serve_callback_connection(stream, state);
  // An ignored connection may end without any shutdown by the server, so the client's read below
  // needs this close to reach the end.
  stream.close();
  std::string answer;
  // Reads until the stream ends, which arrives as an error code; as_tuple returns it instead of
  // throwing, and the bytes received so far stay in answer.
  auto [ec, n] = co_await asio::async_read(client, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)n;
  out.answer = std::move(answer);
  co_return out;
}

// Spells out the answer independently of write_page, byte for byte, so a change to the headers or
// their order there has to be repeated here.
std::string expected_answer(std::string_view status, CallbackPage page) {
  std::string_view body = callback_page(page);
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Sizes are in bytes, as Content-Length needs them: each Chinese character takes three, so the
// heading "登录成功" counts 12. Any edit to a page's text or style changes these numbers.
TEST(CallbackPages, HaveTheirLengths) {
  EXPECT_EQ(callback_page(CallbackPage::success).size(), 711u);
  EXPECT_EQ(callback_page(CallbackPage::declined).size(), 720u);
  EXPECT_EQ(callback_page(CallbackPage::expired).size(), 735u);
  EXPECT_EQ(callback_page(CallbackPage::other).size(), 679u);
  EXPECT_TRUE(callback_page(CallbackPage::success).starts_with("<!doctype html><html lang=\"zh-CN\">"));
  EXPECT_NE(callback_page(CallbackPage::success).find("<h1>登录成功</h1>"), std::string_view::npos);
}

// Rows that leave out code still check it: the outcome must then carry an empty one.
struct Case {
  const char* name;
  std::string request_line;
  const char* status;
  CallbackPage page;
  CallbackOutcome::Kind kind;
  const char* code = "";
};

// The rows walk through the branches of the decision in the server. "a<b" fails in the URL parser
// and so gets 404 rather than 400, "SS" shows that the state is compared as a whole, and of two
// states the first one decides although the second would match.
TEST(CallbackServer, AnswersByTheDecisionTable) {
  const std::vector<Case> cases = {
      {"callback", "GET /callback?state=S&code=abc HTTP/1.1", "200 OK", CallbackPage::success,
       CallbackOutcome::Kind::code, "abc"},
      {"decoded code", "GET /callback?code=a+b%2Fc%3D&state=S HTTP/1.1", "200 OK", CallbackPage::success,
       CallbackOutcome::Kind::code, "a b/c="},
      {"refusal wins", "GET /callback?state=S&code=abc&error=access_denied HTTP/1.1", "200 OK",
       CallbackPage::declined, CallbackOutcome::Kind::declined},
      {"empty error", "GET /callback?state=S&error= HTTP/1.0", "200 OK", CallbackPage::declined,
       CallbackOutcome::Kind::declined},
      {"head", "HEAD /callback?state=S&code=abc HTTP/1.1", "405 Method Not Allowed", CallbackPage::other,
       CallbackOutcome::Kind::ignored},
      {"post", "POST /callback?state=S&code=abc HTTP/1.1", "405 Method Not Allowed", CallbackPage::other,
       CallbackOutcome::Kind::ignored},
      {"lower-case get", "get /callback?state=S&code=abc HTTP/1.1", "405 Method Not Allowed", CallbackPage::other,
       CallbackOutcome::Kind::ignored},
      {"no target", "GET", "405 Method Not Allowed", CallbackPage::other, CallbackOutcome::Kind::ignored},
      {"site icon", "GET /favicon.ico HTTP/1.1", "404 Not Found", CallbackPage::other,
       CallbackOutcome::Kind::ignored},
      {"trailing slash", "GET /callback/?state=S&code=abc HTTP/1.1", "404 Not Found", CallbackPage::other,
       CallbackOutcome::Kind::ignored},
      {"unparsable target", "GET /callback?state=S&code=a<b HTTP/1.1", "404 Not Found", CallbackPage::other,
       CallbackOutcome::Kind::ignored},
      {"two blanks", "GET  /callback?state=S&code=abc HTTP/1.1", "404 Not Found", CallbackPage::other,
       CallbackOutcome::Kind::ignored},
      {"wrong state with error", "GET /callback?state=T&error=access_denied HTTP/1.1", "400 Bad Request",
       CallbackPage::expired, CallbackOutcome::Kind::ignored},
      {"no state", "GET /callback?code=abc HTTP/1.1", "400 Bad Request", CallbackPage::expired,
       CallbackOutcome::Kind::ignored},
      {"first state counts", "GET /callback?state=T&state=S&code=abc HTTP/1.1", "400 Bad Request",
       CallbackPage::expired, CallbackOutcome::Kind::ignored},
      {"state prefix", "GET /callback?state=SS&code=abc HTTP/1.1", "400 Bad Request", CallbackPage::expired,
       CallbackOutcome::Kind::ignored},
      {"neither code nor error", "GET /callback?state=S HTTP/1.1", "400 Bad Request", CallbackPage::expired,
       CallbackOutcome::Kind::ignored},
  };
  TestRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Completes the head with a Host line and the empty line; without the latter the server would
    // go on waiting for more bytes.
    auto served = rt.run(serve_one(c.request_line + "\r\nHost: 127.0.0.1\r\n\r\n", "S"), TestRuntime::Time::frozen);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->outcome.kind, c.kind);
    EXPECT_EQ(served->outcome.code, c.code);
    EXPECT_EQ(served->answer, expected_answer(c.status, c.page));
  }
}

TEST(CallbackServer, HeadLimitCountsTheWholeBuffer) {
  TestRuntime rt;
  const std::string line = "GET /callback?state=S&code=abc HTTP/1.1\r\n";
  const std::string end = "\r\n";
  auto padded = [&](std::size_t total) {
    std::string filler = "X-Pad: ";
    std::string head = line + filler;
    // Fills up to exactly total bytes: the request line takes 41 and "X-Pad: " 7, the two line
    // ends 4, so a total of 16384 needs 16332 times "a". A total below 52 would wrap around, as
    // the sizes are unsigned.
    head.append(total - head.size() - 2 - end.size(), 'a');
    return head + "\r\n" + end;
  };
  // Exactly at the limit: served.
  auto at = rt.run(serve_one(padded(kCallbackHeadLimit), "S"), TestRuntime::Time::frozen);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->outcome.kind, CallbackOutcome::Kind::code);
  // One byte more, with the end of the head in the same read: closed unanswered.
  auto over = rt.run(serve_one(padded(kCallbackHeadLimit + 1), "S"), TestRuntime::Time::frozen);
  ASSERT_TRUE(over.has_value());
  // If every read fills its piece, eight reads bring 16384 bytes ending in CR LF CR, and the ninth
  // brings the last LF. The size check comes before the search for the end, so the now complete
  // head is still refused.
  EXPECT_EQ(over->outcome.kind, CallbackOutcome::Kind::ignored);
  EXPECT_EQ(over->answer, "");
}

// The extra bytes may arrive in the same read and land in the buffer, but the decision looks no
// further than the first CR.
TEST(CallbackServer, BytesAfterTheHeadAreNotRead) {
  TestRuntime rt;
  auto served = rt.run(serve_one("GET /callback?state=S&code=c HTTP/1.1\r\n\r\nbody that is never read", "S"),
                       TestRuntime::Time::frozen);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->outcome.kind, CallbackOutcome::Kind::code);
}

TEST(CallbackServer, PeerClosingBeforeTheHeadEndsIsIgnored) {
  TestRuntime rt;
  auto run = [&]() -> base::Task<CallbackOutcome> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    // The temporary string lives until the end of the full expression, and thus across the
    // co_await that sends it.
    co_await asio::async_write(client, asio::buffer(std::string("GET /callback?state=S&code=c HTTP/1.1\r\n")),
                               asio::use_awaitable);
    // Closes just the sending side, so the server's next read reports the end of the stream while
    // the head still lacks its empty line.
    client.shutdown(tcp::socket::shutdown_send);
    boost::beast::tcp_stream stream(std::move(accepted));
    co_return co_await serve_callback_connection(stream, "S");
  };
  auto outcome = rt.run(run(), TestRuntime::Time::frozen);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, CallbackOutcome::Kind::ignored);
}

TEST(CallbackServer, LineFeedsAloneNeverEndTheHead) {
  TestRuntime rt;
  auto run = [&]() -> base::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(std::string("GET /callback?state=S&code=c HTTP/1.1\n\n")),
                               asio::use_awaitable);
    boost::beast::tcp_stream stream(std::move(accepted));
    // With LF LF the server keeps reading, and the client stays open, so the time limit is what
    // ends the wait. A result without a value means that the limit passed.
    auto r = co_await base::timeout(std::chrono::seconds(10), serve_callback_connection(stream, "S"));
    co_return r.has_value();
  };
  // Spawned rather than run, because the test itself has to move the clock while the task is
  // waiting.
  auto h = rt.spawn(run());
  // Let the bytes arrive, then let the limit pass in virtual time.
  for (int i = 0; i < 20; ++i) {
    // Socket events need real time, so the context gets up to 5 ms per round, while the ten
    // seconds of the limit pass only through advance() below.
    rt.context().run_one_for(std::chrono::milliseconds(5));
    rt.run_until_idle();
  }
  // Still waiting at this point shows that the received bytes were not taken for a complete head.
  EXPECT_FALSE(h.is_finished());
  rt.advance(std::chrono::seconds(10));
  ASSERT_TRUE(h.is_finished());
  // The handle is passed as a parameter and not captured: parameters are moved into the coroutine
  // frame, whereas captures would stay in the temporary lambda object.
  auto done = rt.run([](base::JoinHandle<bool> h) -> base::Task<bool> {
    auto r = co_await h.join();
    co_return r.has_value() && *r;
  }(std::move(h)));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done) << "the head ended without CR LF CR LF";
}

TEST(CallbackServer, WritingToAResetConnectionFails) {
  TestRuntime rt;
  auto run = [&]() -> base::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    // Lingering for zero seconds makes close() drop the connection with a reset instead of the
    // orderly end.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();  // sends a reset
    co_await base::sleep(std::chrono::milliseconds(0));
    boost::beast::tcp_stream stream(std::move(accepted));
    // The reset may take a moment to arrive; the second write meets it.
    bool first = co_await write_page(stream, "200 OK", CallbackPage::success);
    // Tried only if the first page went out, since the system may accept a write before it has
    // noticed the reset. A failure of either one gives false.
    bool second = first && co_await write_page(stream, "200 OK", CallbackPage::success);
    co_return first && second;
  };
  auto r = rt.run(run(), TestRuntime::Time::frozen);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(QueryValue, DecodesNamesAndValues) {
  // Covers an escaped name ("%63ode" is "code"), an escaped plus beside a plus that means a blank,
  // a name without "=", a byte that is not UTF-8, and a repeated name whose first value counts.
  auto u = boost::urls::parse_uri("http://127.0.0.1/callback?a=1&%63ode=x%2By+z&flag&bad=%FF&a=2");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(query_value(*u, "a"), "1");
  EXPECT_EQ(query_value(*u, "code"), "x+y z");
  EXPECT_EQ(query_value(*u, "flag"), "");
  EXPECT_EQ(query_value(*u, "bad"), "\xEF\xBF\xBD");
  EXPECT_EQ(query_value(*u, "missing"), std::nullopt);
  // Without a "?" there is no query at all, which takes the early return instead of the loop.
  auto none = boost::urls::parse_uri("http://127.0.0.1/callback");
  EXPECT_EQ(query_value(*none, "a"), std::nullopt);
}

}  // namespace
}  // namespace desktop_signin
