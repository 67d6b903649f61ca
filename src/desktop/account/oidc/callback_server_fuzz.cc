#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/account/oidc/callback_server.h"

// The request target as the listener reads it: joined to the loopback
// origin, then searched for the callback's parameters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string address = "http://127.0.0.1" + std::string(reinterpret_cast<const char*>(data), size);
  auto url = boost::urls::parse_uri(address);
  if (!url) return 0;
  for (const char* name : {"state", "code", "error"}) (void)desktop_account::query_value(*url, name);
  return 0;
}
