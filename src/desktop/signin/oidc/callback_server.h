#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/url_view.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"

namespace desktop_signin {

// What one connection to the sign-in's loopback listener brought.
struct CallbackOutcome {
  enum class Kind {
    code,      // the expected state and a code; the success page was delivered
    declined,  // the expected state and an "error"; its page was delivered
    ignored,   // anything else
  };
  Kind kind = Kind::ignored;
  std::string code;  // for Kind::code

  static CallbackOutcome ignored() { return {}; }
};

// A request head may grow to this many bytes; it is read in pieces of at
// most kCallbackReadPiece bytes.
inline constexpr std::size_t kCallbackHeadLimit = 16384;
inline constexpr std::size_t kCallbackReadPiece = 2048;

enum class CallbackPage { success, declined, expired, other };

// The fixed page, as UTF-8 bytes.
std::string_view callback_page(CallbackPage page);

// Reads one request head from `stream`, answers it with one page and shuts
// the sending side. Never fails: every fault of the connection is `ignored`.
// The caller bounds the time it may take.
base::Task<CallbackOutcome> serve_callback_connection(boost::beast::tcp_stream& stream,
                                                      std::string_view expected_state);

// Writes the answer head and `page`, then shuts down the sending direction;
// true when all of it was written.
base::Task<bool> write_page(boost::beast::tcp_stream& stream, std::string_view status, CallbackPage page);

// The value of the first query parameter named exactly `name`, decoded as
// application/x-www-form-urlencoded ("+" is a blank, "%XX" a byte, invalid
// UTF-8 replaced by U+FFFD); names are decoded before they are compared.
std::optional<std::string> query_value(const boost::urls::url_view& url, std::string_view name);

// Test seam: the status, page and outcome the listener gives one request
// head, without a connection.
struct CallbackDecisionForTesting {
  std::string_view status;
  CallbackPage page;
  CallbackOutcome outcome;
};
CallbackDecisionForTesting decide_callback_for_testing(std::string_view head, std::string_view expected_state);

}  // namespace desktop_signin
