// A local owner's TARGETS list, as atom names (NUL-separated here): what a
// session is offered for it, and the way back for each offered type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/native/native_formats/catalogue.h"

using namespace desktop::native::native_formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      names.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  names.push_back(std::move(current));
  for (const auto& f : offered_formats(names)) {
    // Every offered type can be served back under at least one target.
    if (native_formats_for_media_type(f.media_type).empty()) __builtin_trap();
  }
  return 0;
}
