#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "desktop/signin/oidc/login.h"
#include "desktop/signin/oidc/token_grants.h"
#include "platform/browser/browser.h"

namespace desktop_signin {

// Why an interactive sign-in ended without signing in.
struct SignInFlowError {
  enum class Kind {
    grant,     // the code exchange failed or brought no refresh token
    browser,   // the authorization address could not be formed
    declined,  // the provider came back with an "error"
    listener,  // the loopback listener failed
  };
  Kind kind;
  std::optional<TokenGrantError> grant;  // Kind::grant
  std::string browser_error;             // Kind::browser: the system's text
  boost::system::error_code listener_error;  // Kind::listener
};

// The user's words for a failed sign-in.
struct SignInFailureMessage {
  std::string title;
  std::optional<std::string> detail;
  friend bool operator==(const SignInFailureMessage&, const SignInFailureMessage&) = default;
};
SignInFailureMessage sign_in_failure_message(const SignInFlowError& error);

// The one report of a sign-in task: no failure means signed in.
struct SignInFinished {
  std::optional<SignInFailureMessage> failure;
};

// A callback connection may take this long from its acceptance.
inline constexpr auto kCallbackConnectionLimit = std::chrono::seconds(10);

// The browser could not be opened on the authorization page. The flow keeps
// waiting on its listener, so the person can open `address` by hand.
struct SignInBrowserFailed {
  std::string error;    // the system's text
  std::string address;  // the authorization address
};

// What one sign-in works with besides the Login.
struct SignInContext {
  std::shared_ptr<Login> login;
  std::shared_ptr<platform::Browser> browser;
  // Told once when the browser could not be opened; unset, nobody is told.
  std::function<void(SignInBrowserFailed)> browser_failed;
};

// The authorization-code flow with PKCE through a loopback listener on
// 127.0.0.1. On success the new sign-in is current and stored and the
// replaced refresh token has been given back; on failure the Login is as it
// was. A browser that cannot be opened does not end the flow: the redirect
// of a browser opened by hand completes it. A stopped task stops at its
// current wait and closes its listener; what it then returns is the failure
// of that wait, not an outcome.
base::Task<base::Result<void, SignInFlowError>> run_sign_in(SignInContext context);

// Runs the flow and reports its outcome once through `report`; a stopped
// task reports nothing.
base::Task<void> sign_in(SignInContext context, std::function<void(SignInFinished)> report);

}  // namespace desktop_signin
