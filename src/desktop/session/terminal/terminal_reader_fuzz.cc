#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/session/terminal/terminal_session.h"

// Frames of the terminal channel are peer input. The input is split into
// frames at 0xFF bytes and read in order, as the loop reads them, until one
// ends the terminal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t offset = 0;
  std::uint64_t backlog = 0;
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != 0xFF) ++n;
    auto frame = base::Bytes::copy_from(rest.first(n));
    auto read = desktop::session::read_terminal_frame(virtualdesktop::transport::Received(std::optional(frame)),
                                                      offset, backlog);
    if (read.end || read.refused) break;
    rest = rest.subspan(n == rest.size() ? n : n + 1);
  }
  return 0;
}
