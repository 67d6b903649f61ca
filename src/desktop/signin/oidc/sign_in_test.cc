/*
 * Runs the sign-in flow over real loopback sockets, with a scripted provider, a recording browser
 * and an in-memory credential store around it. A typical test queues the provider's answers,
 * spawns the flow, and reads the port and state from the address the browser was asked to open. It
 * then plays the browser itself by sending requests to that port, and checks the provider's
 * requests, the Login and the stored token. Answers have to be queued before the callback that
 * leads to them, and the address has to be read before a callback can be formed.
 */
#include "desktop/signin/oidc/sign_in.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/queue.h"
#include "base/testing/test_runtime.h"
#include "desktop/signin/oidc/authorization_request.h"
#include "desktop/signin/oidc/callback_server.h"
#include "desktop/signin/oidc/testing/scripted_provider_http.h"
#include "platform/credentials/memory_credential_store.h"

namespace desktop_signin {
namespace {

// The account service is not called by these tests.
account::v1::AccountClient unused_account_client() {
  return account::v1::AccountClient(nullptr, "https://account.example.com");
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::testing::TestRuntime;
using platform::testing::MemoryCredentialStore;
using testing::ScriptedProviderHttp;
using namespace std::chrono_literals;

constexpr const char* kService = "net.marquen.norla-desktop";
// The client id, a space and the issuer: the name under which the entry opened in start_with keeps
// its token.
constexpr const char* kUser = "desktop https://id.example.com";

// A browser that only tells the test which address it was asked to open.
class RecordingBrowser final : public platform::Browser {
 public:
  RecordingBrowser() {
    // The queue is unbounded and keeps its items, so the flow may open the browser before the test
    // starts to wait in next().
    auto [tx, rx] = base::unbounded<std::string>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  base::Task<base::Result<void, std::string>> open(std::string url) override {
    // Sent before the failure is considered, so next() yields the address even when the opening
    // fails.
    tx_.send_now(url);
    if (failure) co_return base::make_unexpected(*failure);
    co_return base::Result<void, std::string>{};
  }
  base::Task<std::string> next() { co_return (co_await rx_.recv()).value(); }

  // While set, open() fails with this text.
  std::optional<std::string> failure;

 private:
  base::Sender<std::string> tx_;
  base::Receiver<std::string> rx_;
};

struct Authorization {
  std::uint16_t port = 0;
  std::string state;
  std::string challenge;
  std::string redirect_uri;
};

Authorization read_authorization(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  EXPECT_TRUE(u.has_value()) << address;
  Authorization a;
  // A missing parameter becomes an empty string, which then fails the comparison or callback that
  // uses it.
  a.redirect_uri = query_value(*u, "redirect_uri").value_or("");
  a.state = query_value(*u, "state").value_or("");
  a.challenge = query_value(*u, "code_challenge").value_or("");
  auto r = boost::urls::parse_uri(a.redirect_uri);
  EXPECT_TRUE(r.has_value()) << a.redirect_uri;
  a.port = r->port_number();
  return a;
}

// One request on a fresh connection; the whole answer up to the close.
base::Task<std::string> exchange(std::uint16_t port, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  // The read goes on until the server closes, which asio reports as an end-of-file error. Taking
  // the result as a tuple keeps that from throwing, and the text gathered so far is the answer.
  std::string answer;
  (void)co_await asio::async_read(s, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  co_return answer;
}

base::Task<std::string> get(std::uint16_t port, std::string target) {
  // The target goes in as written, so callers must percent-encode it themselves.
  co_return co_await exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Returns the error instead of throwing it, so that a test can expect connection_refused once a
// flow has closed its listener.
base::Task<boost::system::error_code> try_connect(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// tokens("a", "r") gives {"access_token":"a","expires_in":300,"refresh_token":"r"}; with no
// refresh token that member is left out altogether. The values are not escaped.
std::string tokens(const std::string& access, std::optional<std::string> refresh) {
  std::string body = R"({"access_token":")" + access + R"(","expires_in":300)";
  if (refresh) body += R"(,"refresh_token":")" + *refresh + "\"";
  return body + "}";
}

struct SignInTest : ::testing::Test {
  TestRuntime rt;
  std::shared_ptr<ScriptedProviderHttp> http = std::make_shared<ScriptedProviderHttp>();
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::shared_ptr<Login> login;

  // Each test starts signed out; one that needs an earlier sign-in calls start_with again, which
  // replaces the Login.
  void SetUp() override { start_with(std::nullopt); }

  void start_with(std::optional<std::string> stored) {
    // The token has to be in the store before load_stored_sign_in runs below. Seeding it this way
    // does not count in calls().writes, which AFailedExchangeKeepsTheEarlierSignIn expects to stay
    // 0.
    if (stored) store->put(kService, kUser, std::vector<std::uint8_t>(stored->begin(), stored->end()));
    // The provider takes the current http object, so a test that replaces http or store must do it
    // before calling start_with.
    OidcProvider provider("https://id.example.com", "desktop", http);
    login = load_stored_sign_in(std::move(provider),
                                *open_credential_entry(*store, "https://id.example.com", "desktop"), unused_account_client());
    // A marker for clear_scoped_tokens: a completed sign-in must remove it, and a failed one must
    // leave it.
    login->scoped_tokens.entries["p"] = {ScopedToken{"scoped", {}, {}}, base::Clock::time_point::max()};
  }

  SignInContext context() { return SignInContext{login, browser, {}}; }

  // Whether the project-scoped token that `start_with` cached is still there.
  bool scoped_token_kept() const { return login->scoped_tokens.entries.contains("p"); }

  // Drives real sockets until `done` holds.
  template <typename Pred>
  void pump(Pred done) {
    // The deadline uses the real clock because socket events arrive in real time, whatever the
    // runtime's test clock says.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      rt.run_until_idle();
      if (done()) break;
      // Waits up to 5 ms for one event, so the loop neither spins nor sleeps past a socket that
      // becomes ready.
      rt.context().run_one_for(5ms);
    }
    // A failing ASSERT leaves only pump; the calling test carries on.
    ASSERT_TRUE(done());
  }

  template <typename T>
  base::ValueOrUnit<T> finish(base::JoinHandle<T>& h) {
    // Pumps first because the task may still depend on sockets; the join afterwards finds it
    // finished. The handle is moved from, so a task can be finished this way once.
    pump([&] { return h.is_finished(); });
    // The handle is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures would live in the lambda object, a temporary here.
    auto r = rt.run(
        [](base::JoinHandle<T> h) -> base::Task<base::ValueOrUnit<T>> { co_return (co_await h.join()).value(); }(
            std::move(h)),
        TestRuntime::Time::frozen);
    return std::move(r.value());
  }

  Authorization await_browser() {
    // run_sign_in listens before it opens the browser, so the port read here can be connected to
    // at once.
    auto url = rt.run(browser->next(), TestRuntime::Time::frozen);
    return read_authorization(url.value());
  }

  std::string run_get(std::uint16_t port, std::string target) {
    // The spawned flow runs on the same runtime and serves this request while it is being waited
    // for.
    return rt.run(get(port, std::move(target)), TestRuntime::Time::frozen).value();
  }
};

std::string callback_target(const Authorization& a, const std::string& rest) {
  // Carries the flow's own state, so the callback is accepted as belonging to it; the rest is
  // appended as raw query text.
  return "/callback?state=" + a.state + "&" + rest;
}

TEST_F(SignInTest, SignsInReplacingAndRevokingTheEarlierSignIn) {
  start_with("old");
  http->answer("token", 200, tokens("new-access", "new-refresh"));
  // Keeps the revocation unanswered until the gate is sent, which lets the test look at the Login
  // and the store while the flow is still waiting.
  auto revoke_gate = http->hold_next("revoke");
  http->answer("revoke", 200, "");

  auto flow = rt.spawn(run_sign_in(context()));
  Authorization a = await_browser();
  EXPECT_EQ(a.redirect_uri, "http://127.0.0.1:" + std::to_string(a.port) + "/callback");

  // A site icon first; the sign-in goes on.
  std::string icon = run_get(a.port, "/favicon.ico");
  // An answer that is neither a code nor a refusal sends await_callback round its loop to the next
  // connection.
  EXPECT_TRUE(icon.starts_with("HTTP/1.1 404 Not Found\r\n")) << icon;
  // The plus stands for a space in the query. The form checked below has a plus again, whereas a
  // plus that was not decoded would be encoded there as %2B.
  std::string page = run_get(a.port, callback_target(a, "code=the+code"));
  EXPECT_TRUE(page.ends_with(callback_page(CallbackPage::success))) << page;

  // The request is recorded although its answer is held back, so this is the moment between
  // storing and revoking.
  pump([&] { return !http->requests_to("revoke").empty(); });
  // The new sign-in is stored and current before the old one is given back.
  EXPECT_EQ(store->secret_text(kService, kUser), "new-refresh");
  EXPECT_FALSE(scoped_token_kept());
  // The lock must be free during the revocation, or a slow provider would block other users of the
  // Login. The guard taken here is released at the end of the statement.
  EXPECT_TRUE(login->state_lock.try_lock().has_value());
  revoke_gate.send(base::Unit{});
  auto result = finish(flow);
  ASSERT_TRUE(result.has_value());

  auto exchanges = http->requests_to("token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].url, "https://id.example.com/protocol/openid-connect/token");
  std::string form = exchanges[0].form_body;
  // The verifier comes last in the form, so what follows this prefix is the verifier alone.
  std::string prefix = "grant_type=authorization_code&client_id=desktop&code=the+code&redirect_uri=" +
                       form_urlencode(a.redirect_uri) + "&code_verifier=";
  ASSERT_TRUE(form.starts_with(prefix)) << form;
  std::string verifier = form.substr(prefix.size());
  // 43 characters is the shortest verifier PKCE allows. Hashing it must give the challenge that
  // was sent in the authorization address.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(code_challenge_s256(verifier), a.challenge);

  auto revocations = http->requests_to("revoke");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].form_body, "client_id=desktop&token=old&token_type_hint=refresh_token");
  EXPECT_EQ(login->state.refresh_token, "new-refresh");
  EXPECT_EQ(login->state.access_token, "new-access");
  EXPECT_EQ(rt.run(try_connect(a.port), TestRuntime::Time::frozen).value(), asio::error::connection_refused);
}

TEST_F(SignInTest, AFirstSignInRevokesNothing) {
  // No revoke answer is queued: the Login held no token before, so run_sign_in has nothing to give
  // back.
  http->answer("token", 200, tokens("a", "r"));
  auto flow = rt.spawn(run_sign_in(context()));
  Authorization a = await_browser();
  run_get(a.port, callback_target(a, "code=c"));
  EXPECT_TRUE(finish(flow).has_value());
  EXPECT_TRUE(http->requests_to("revoke").empty());
  EXPECT_EQ(store->secret_text(kService, kUser), "r");
}

TEST_F(SignInTest, CallbacksOfOtherSignInsAreAnsweredAndWaitingGoesOn) {
  http->answer("token", 200, tokens("a", "r"));
  auto flow = rt.spawn(run_sign_in(context()));
  Authorization a = await_browser();
  // The foreign state gets its own page, and its code must not reach the token endpoint.
  std::string stale = run_get(a.port, "/callback?state=someone-else&code=c");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(stale.ends_with(callback_page(CallbackPage::expired)));
  // The state and code are right here and only the method is wrong. A HEAD must not use up the
  // callback, so the GET further down can still complete the flow.
  std::string head = rt.run(exchange(a.port, "HEAD " + callback_target(a, "code=c") + " HTTP/1.1\r\n\r\n"),
                            TestRuntime::Time::frozen)
                         .value();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_TRUE(http->requests().empty());
  run_get(a.port, callback_target(a, "code=c"));
  EXPECT_TRUE(finish(flow).has_value());
}

TEST_F(SignInTest, ASilentConnectionHoldsTheListenerForTenSeconds) {
  http->answer("token", 200, tokens("a", "r"));
  auto flow = rt.spawn(run_sign_in(context()));
  Authorization a = await_browser();

  auto ex = rt.executor();
  tcp::socket silent(ex);
  // This blocking connect completes through the listener's backlog before the spawned request has
  // run, so the silent connection is first in line.
  silent.connect({asio::ip::make_address_v4("127.0.0.1"), a.port});
  auto queued = rt.spawn(get(a.port, callback_target(a, "code=c")));
  // Gives the sockets 200 ms of real time in which a wrong early answer could show. pump does not
  // fit, as it waits for something to become true.
  auto until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < until) {
    rt.run_until_idle();
    rt.context().run_one_for(5ms);
  }
  EXPECT_FALSE(queued.is_finished()) << "served only after the silent connection";
  // 9 s plus 1 s make the 10 s of kCallbackConnectionLimit: the queued request still waits after
  // the first step and is served after the second.
  rt.advance(9s);
  EXPECT_FALSE(queued.is_finished());
  rt.advance(1s);
  std::string page = finish(queued);
  EXPECT_TRUE(page.ends_with(callback_page(CallbackPage::success)));
  EXPECT_TRUE(finish(flow).has_value());

  // The silent one was dropped without an answer.
  std::string rest;
  boost::system::error_code ec;
  // The overload with an error code is used because the read ends in an error when the connection
  // closes, and would throw otherwise.
  asio::read(silent, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "");
}

TEST_F(SignInTest, ARefusalEndsTheSignInAndKeepsTheEarlierOne) {
  start_with("old");
  auto flow = rt.spawn(run_sign_in(context()));
  Authorization a = await_browser();
  // Both an error and a code are present: the error wins, and the code is not exchanged.
  std::string page = run_get(a.port, callback_target(a, "error=access_denied&code=c"));
  EXPECT_TRUE(page.ends_with(callback_page(CallbackPage::declined)));
  auto result = finish(flow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SignInFlowError::Kind::declined);
  EXPECT_TRUE(http->requests().empty());
  EXPECT_EQ(login->state.refresh_token, "old");
  EXPECT_EQ(store->secret_text(kService, kUser), "old");
  EXPECT_TRUE(scoped_token_kept());
}

TEST_F(SignInTest, AFailedExchangeKeepsTheEarlierSignIn) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    TokenGrantError error;
  };
  const std::vector<Case> cases = {
      {"refused code", 400, R"({"error":"invalid_grant"})", TokenGrantError::invalid_grant()},
      {"no refresh token", 200, tokens("a", std::nullopt), TokenGrantError::refused("no refresh token was issued")},
      {"provider down", 503, "down",
       TokenGrantError::unavailable("the token endpoint answered 503 Service Unavailable")},
  };
  // Called once for all cases: each failure must leave the Login and the store as they were, so
  // the next case starts from the same state.
  start_with("old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http->answer("token", c.status, c.body);
    auto flow = rt.spawn(run_sign_in(context()));
    Authorization a = await_browser();
    run_get(a.port, callback_target(a, "code=c"));
    auto result = finish(flow);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SignInFlowError::Kind::grant);
    EXPECT_EQ(result.error().grant, c.error);
    EXPECT_EQ(login->state.refresh_token, "old");
    // In the second case the provider did send an access token; it must be dropped along with the
    // incomplete answer.
    EXPECT_EQ(login->state.access_token, std::nullopt);
    EXPECT_EQ(store->secret_text(kService, kUser), "old");
    EXPECT_EQ(store->calls().writes, 0u);
    EXPECT_TRUE(scoped_token_kept());
    EXPECT_TRUE(http->requests_to("revoke").empty());
    // The port has to be released on the failure paths too, not just after a completed sign-in.
    EXPECT_EQ(rt.run(try_connect(a.port), TestRuntime::Time::frozen).value(), asio::error::connection_refused);
  }
}

TEST_F(SignInTest, ABrowserThatCannotOpenLeavesTheAddressToOpenByHand) {
  browser->failure = "xdg-open exited with status 4";
  std::vector<SignInBrowserFailed> told;
  http->answer("token", 200, tokens("a", "r"));
  SignInContext c = context();
  c.browser_failed = [&](SignInBrowserFailed f) { told.push_back(std::move(f)); };
  auto flow = rt.spawn(run_sign_in(std::move(c)));
  std::string asked = rt.run(browser->next(), TestRuntime::Time::frozen).value();
  // The address reaches the test before open() has returned its failure, so the callback may still
  // be to come.
  pump([&] { return !told.empty(); });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].error, "xdg-open exited with status 4");
  // The address handed over must be the one the browser was given: its state and port belong to
  // the listener that is still waiting.
  EXPECT_EQ(told[0].address, asked);

  // The person opens the address by hand: its redirect completes the flow.
  Authorization a = read_authorization(told[0].address);
  std::string page = run_get(a.port, callback_target(a, "code=c"));
  EXPECT_TRUE(page.ends_with(callback_page(CallbackPage::success))) << page;
  EXPECT_TRUE(finish(flow).has_value());
  EXPECT_EQ(login->state.refresh_token, "r");
  EXPECT_EQ(store->secret_text(kService, kUser), "r");
}

TEST_F(SignInTest, StoppingTheTaskClosesThePortAndReportsNothing) {
  std::vector<SignInFinished> reports;
  auto flow = rt.spawn(sign_in(context(), [&](SignInFinished f) { reports.push_back(std::move(f)); }));
  Authorization a = await_browser();
  // Stops the flow while it waits for a callback. sign_in then finds its cancellation state set
  // and returns without calling report.
  flow.stop();
  // Lets the stopped coroutine unwind, which destroys the acceptor and frees the port before the
  // connect below tries it.
  rt.run_until_idle();
  EXPECT_EQ(rt.run(try_connect(a.port), TestRuntime::Time::frozen).value(), asio::error::connection_refused);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(login->state.refresh_token, std::nullopt);
}

TEST_F(SignInTest, ReportsTheOutcomeOnce) {
  std::vector<SignInFinished> reports;
  auto report = [&](SignInFinished f) { reports.push_back(std::move(f)); };
  // One answer is enough, since the declined second flow ends before it would ask for tokens.
  http->answer("token", 200, tokens("a", "r"));
  auto ok = rt.spawn(sign_in(context(), report));
  Authorization a = await_browser();
  run_get(a.port, callback_target(a, "code=c"));
  finish(ok);
  auto declined = rt.spawn(sign_in(context(), report));
  // The second flow has its own listener and state, so the address must be read anew.
  a = await_browser();
  run_get(a.port, callback_target(a, "error=access_denied"));
  finish(declined);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].failure, std::nullopt);
  EXPECT_EQ(reports[1].failure, (SignInFailureMessage{"登录未完成", std::nullopt}));
}

TEST(SignInFailureMessage, TellsTheUserWhatHappened) {
  using K = SignInFlowError::Kind;
  // Two different grant errors give the same words: the provider's reason is not shown to the
  // user.
  EXPECT_EQ(sign_in_failure_message({K::grant, TokenGrantError::invalid_grant(), {}, {}}),
            (SignInFailureMessage{"登录未完成", "请重试。"}));
  EXPECT_EQ(sign_in_failure_message({K::grant, TokenGrantError::refused("no refresh token was issued"), {}, {}}),
            (SignInFailureMessage{"登录未完成", "请重试。"}));
  // The system's text is passed through unchanged as the detail.
  EXPECT_EQ(sign_in_failure_message({K::browser, std::nullopt, "no display", {}}),
            (SignInFailureMessage{"无法打开浏览器", "no display"}));
  EXPECT_EQ(sign_in_failure_message({K::declined, std::nullopt, {}, {}}),
            (SignInFailureMessage{"登录未完成", std::nullopt}));
  // The error code does not appear in the message.
  EXPECT_EQ(sign_in_failure_message({K::listener, std::nullopt, {}, asio::error::address_in_use}),
            (SignInFailureMessage{"登录未完成", "本机未能接收登录结果，请重试。"}));
}

// A refresh that is in flight while a sign-in completes must not leave the
// store holding a token that the sign-in then revokes or removes.
TEST_F(SignInTest, TheNewSignInIsStoredAfterARefreshInFlight) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> revoked;
  };
  const std::vector<Case> cases = {
      {"rotated", 200, tokens("refreshed-access", "rotated"), "rotated"},
      {"refused", 400, R"({"error":"invalid_grant"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New doubles for each case, created before start_with so that its provider and Login are
    // built on them.
    http = std::make_shared<ScriptedProviderHttp>();
    store = std::make_shared<MemoryCredentialStore>();
    start_with("old");
    // Holds back the first token answer, which belongs to the refresh; the code exchange gets the
    // second one without delay.
    auto refresh_gate = http->hold_next("token");
    http->answer("token", c.status, c.body);  // the refresh, held back
    http->answer("token", 200, tokens("new-access", "new-refresh"));  // the code exchange
    http->answer("revoke", 200, "");

    auto refresh = rt.spawn(refresh_sign_in(*login));
    // Gets the refresh's request out first. If the flow asked before it, the two scripted answers
    // would go to the wrong callers.
    rt.run_until_idle();
    ASSERT_EQ(http->requests_to("token").size(), 1u);

    auto flow = rt.spawn(run_sign_in(context()));
    Authorization a = await_browser();
    run_get(a.port, callback_target(a, "code=c"));
    // The code exchange does not need the state lock, so it goes out while the refresh is still
    // held.
    pump([&] { return http->requests_to("token").size() == 2; });
    rt.run_until_idle();
    // The flow has its tokens but has to wait for state_lock before it can take over the Login.
    EXPECT_FALSE(flow.is_finished()) << "the sign-in waits for the refresh";

    // Now the refresh ends first. In the first case it leaves "rotated" in the Login, so the
    // sign-in revokes that and not "old". In the second the refused token is forgotten, and
    // nothing remains to revoke.
    refresh_gate.send(base::Unit{});
    finish(refresh);
    ASSERT_TRUE(finish(flow).has_value());

    // Whatever the refresh did to the store, the sign-in's change is numbered after it and must be
    // the one that stays.
    EXPECT_EQ(store->secret_text(kService, kUser), "new-refresh");
    EXPECT_EQ(login->state.refresh_token, "new-refresh");
    auto revocations = http->requests_to("revoke");
    if (c.revoked) {
      ASSERT_EQ(revocations.size(), 1u);
      EXPECT_EQ(revocations[0].form_body, "client_id=desktop&token=" + *c.revoked + "&token_type_hint=refresh_token");
    } else {
      EXPECT_TRUE(revocations.empty());
    }
  }
}

}  // namespace
}  // namespace desktop_signin
