#include "desktop/signin/oidc/sign_in.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/log.h"
#include "base/race.h"
#include "desktop/signin/oidc/authorization_request.h"
#include "desktop/signin/oidc/callback_server.h"

namespace desktop_signin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "desktop_account::sign_in";

SignInFlowError listener_error(boost::system::error_code ec) {
  return {SignInFlowError::Kind::listener, std::nullopt, {}, ec};
}
SignInFlowError browser_error(std::string text) {
  return {SignInFlowError::Kind::browser, std::nullopt, std::move(text), {}};
}
SignInFlowError grant_error(TokenGrantError e) {
  return {SignInFlowError::Kind::grant, std::move(e), {}, {}};
}

struct Callback {
  bool declined = false;
  std::string code;
};

// Serves connections one at a time until one brings a code or a refusal.
base::Task<base::Result<Callback, SignInFlowError>> await_callback(tcp::acceptor& acceptor,
                                                                   const std::string& state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::make_unexpected(listener_error(ec));
    boost::beast::tcp_stream stream(std::move(socket));
    auto served = co_await base::timeout(kCallbackConnectionLimit, serve_callback_connection(stream, state));
    if (!served) continue;  // too slow: dropped with the stream
    if (served->kind == CallbackOutcome::Kind::code) co_return Callback{false, std::move(served->code)};
    if (served->kind == CallbackOutcome::Kind::declined) co_return Callback{true, {}};
  }
}

}  // namespace

SignInFailureMessage sign_in_failure_message(const SignInFlowError& error) {
  switch (error.kind) {
    case SignInFlowError::Kind::grant:
      return {"登录未完成", "请重试。"};
    case SignInFlowError::Kind::browser:
      return {"无法打开浏览器", error.browser_error};
    case SignInFlowError::Kind::declined:
      return {"登录未完成", std::nullopt};
    case SignInFlowError::Kind::listener:
      break;
  }
  return {"登录未完成", "本机未能接收登录结果，请重试。"};
}

base::Task<base::Result<void, SignInFlowError>> run_sign_in(SignInContext context) {
  Login& login = *context.login;
  auto ex = co_await asio::this_coro::executor;

  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return base::make_unexpected(listener_error(ec));
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return base::make_unexpected(listener_error(ec));
  std::string redirect_uri = loopback_redirect_uri(bound.port());

  auto secrets = draw_sign_in_secrets();
  if (!secrets) co_return base::make_unexpected(browser_error(std::move(secrets.error())));
  auto address = authorization_address(login.provider.issuer(), login.provider.client_id(), redirect_uri,
                                       secrets->state, secrets->code_challenge);
  if (!address) co_return base::make_unexpected(browser_error(std::move(address.error())));

  // The listener exists already, so a redirect that comes at once waits in
  // its backlog. Where no browser opens (none installed, one that refuses to
  // run here) the person opens the address by hand and the listener still
  // takes the redirect.
  auto opened = co_await context.browser->open(*address);
  if (!opened) {
    base::log::warn(kLogTarget, "the browser did not open the sign-in page; it can be opened by hand",
                    {{"error", opened.error()}});
    if (context.browser_failed) context.browser_failed({std::move(opened.error()), std::move(*address)});
  }

  auto callback = co_await await_callback(acceptor, secrets->state);
  if (!callback) co_return base::make_unexpected(std::move(callback.error()));
  if (callback->declined) co_return base::make_unexpected(SignInFlowError{SignInFlowError::Kind::declined, {}, {}, {}});

  auto tokens = co_await request_token(login.provider, {{"grant_type", "authorization_code"},
                                                        {"client_id", login.provider.client_id()},
                                                        {"code", std::move(callback->code)},
                                                        {"redirect_uri", redirect_uri},
                                                        {"code_verifier", secrets->code_verifier}});
  acceptor.close(ec);
  if (!tokens) co_return base::make_unexpected(grant_error(std::move(tokens.error())));
  if (!tokens->refresh_token) {
    co_return base::make_unexpected(grant_error(TokenGrantError::refused("no refresh token was issued")));
  }

  std::optional<std::string> previous;
  StoreChange keep;
  {
    auto guard = co_await login.state_lock.lock();
    // Numbered under the lock: a refresh in flight may rotate the old token
    // and store it; storing ours after it keeps the stored token the one
    // that stays valid, not the one revoked below.
    keep = next_store_change(login, *tokens->refresh_token);
    previous = std::exchange(login.state.refresh_token, std::move(tokens->refresh_token));
    // Giving back the token we now hold would end the new sign-in.
    if (previous == login.state.refresh_token) previous.reset();
    login.state.access_token = std::move(tokens->access_token);
    login.state.access_expires = tokens->expires_at;
  }
  // The tokens of the replaced sign-in; `state_lock` is let go by now.
  co_await keep_sign_in(login, std::move(keep));
  co_await clear_scoped_tokens(login);
  if (previous) {
    (void)co_await revoke_refresh_token(login.provider, std::move(*previous));
  }
  co_return base::Result<void, SignInFlowError>{};
}

base::Task<void> sign_in(SignInContext context, std::function<void(SignInFinished)> report) {
  auto outcome = co_await run_sign_in(std::move(context));
  // A stopped flow comes back with whatever failure its interrupted wait
  // gave (an aborted accept, a cancelled request); that is no outcome.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return;
  SignInFinished finished;
  if (!outcome) finished.failure = sign_in_failure_message(outcome.error());
  report(std::move(finished));
}

}  // namespace desktop_signin
