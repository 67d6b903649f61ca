// Feeds the data channel's answer reader with arbitrary frames.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "desktop/session/data/channel/format_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::session::data;
  auto answer = decode_answer(base::Bytes::copy_from(std::span<const std::uint8_t>(data, size)));
  if (answer && answer->data()) {
    volatile std::size_t n = answer->data()->size();
    (void)n;
  }
  return 0;
}
