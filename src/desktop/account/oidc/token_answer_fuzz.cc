/*
 * Feeds arbitrary bytes, as one body, to the readers of both the successful and the failed token
 * answer.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/account/oidc/token_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)desktop_account::read_token_response(body);
  (void)desktop_account::read_token_error_response(body);
  return 0;
}
