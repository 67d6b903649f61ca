// Both readings of an error body end in a value or a failure for any bytes,
// the service error is always a rejection, and where both readings accept a
// body they agree on its message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "rest/error_body.h"
#include "rest/service_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto typed = rest::read_error_body(body);
  auto summary = rest::read_error_summary(body);
  auto e = rest::service_error_from_response(500, std::span(data, size));
  if (e.rejected() == nullptr) std::abort();
  if (typed && typed->error.retry_delay) rest::parse_retry_delay(*typed->error.retry_delay);
  if (!typed) (void)typed.error().text();
  // A typed envelope in object form holds everything the summary reads.
  if (typed && !body.empty() && summary && summary->message != typed->error.message) std::abort();
  return 0;
}
