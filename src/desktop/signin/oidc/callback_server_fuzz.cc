// A request head as the sign-in's loopback listener reads it, and the
// listener's decision on it. Only a GET of "/callback" whose "state" is the
// expected one brings a code or a refusal, each with its page; of two
// expected states at most one is accepted; the parameters read from the
// target are always valid UTF-8.

#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "desktop/signin/oidc/callback_server.h"

using namespace desktop_signin;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kState = "Xq3-state_0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto d = decide_callback_for_testing(head, kState);
  using Kind = CallbackOutcome::Kind;
  switch (d.outcome.kind) {
    case Kind::code:
      require(d.status == "200 OK" && d.page == CallbackPage::success);
      require(head.starts_with("GET "));
      require(base::is_utf8(d.outcome.code));
      break;
    case Kind::declined:
      require(d.status == "200 OK" && d.page == CallbackPage::declined && d.outcome.code.empty());
      require(head.starts_with("GET "));
      break;
    case Kind::ignored:
      require(d.status != "200 OK" && d.page != CallbackPage::success && d.page != CallbackPage::declined);
      require(d.outcome.code.empty());
      break;
  }
  const auto other = decide_callback_for_testing(head, "another-state");
  require(d.outcome.kind == Kind::ignored || other.outcome.kind == Kind::ignored);

  // The parameters of the request line's target, as the listener reads them.
  const std::string_view line = head.substr(0, head.find('\r'));
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string_view target = line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1);
  const std::string address = "http://127.0.0.1" + std::string(target);
  const auto url = boost::urls::parse_uri(address);
  if (!url) return 0;
  for (const char* name : {"state", "code", "error"}) {
    if (auto v = query_value(*url, name)) require(base::is_utf8(*v));
  }
  return 0;
}
