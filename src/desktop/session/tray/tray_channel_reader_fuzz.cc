#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/session/tray/remote_tray.h"

// Frames of the tray channel are peer input. The input is split into frames
// at 0xFF bytes and read through one cache, so that pictures learned from
// one frame fill hash-only pictures of later ones.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  desktop::session::ImageCache cache;
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != 0xFF) ++n;
    auto frame = base::Bytes::copy_from(rest.first(n));
    auto read = desktop::session::read_tray_frame(cache, virtualdesktop::transport::Received(std::optional(frame)));
    if (std::holds_alternative<desktop::session::TrayReadEnd>(read)) break;
    rest = rest.subspan(n == rest.size() ? n : n + 1);
  }
  return 0;
}
