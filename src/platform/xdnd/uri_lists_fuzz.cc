#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/xdnd/uri_list.h"

// Copied-files lists come from any local program: both readers and the URI
// decoding must take whatever bytes arrive.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto uris = platform::xdnd::parse_uri_list(text)) {
    for (const auto& u : *uris) (void)platform::xdnd::local_path_from_uri(u, "host");
  }
  if (auto copied = platform::xdnd::parse_gnome_copied_files(text)) {
    for (const auto& u : copied->uris) {
      if (auto p = platform::xdnd::local_path_from_uri(u, "")) {
        // A decoded path encodes back to a URI that names it again.
        auto again = platform::xdnd::local_path_from_uri(platform::xdnd::file_uri_from_path(*p), "");
        if (!again || *again != *p) __builtin_trap();
      }
    }
  }
  return 0;
}
