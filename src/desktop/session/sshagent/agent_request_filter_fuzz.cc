#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/session/sshagent/agent_request_filter.h"

// Every length field of a request is peer input: the filter must never read
// past the message, whatever the lengths claim.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)desktop::session::agent_request_allowed(std::span(data, size));
  return 0;
}
