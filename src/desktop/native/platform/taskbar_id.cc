/*
 * Builds one dot-joined ASCII identifier in a single pass over the given parts.
 */
#include "desktop/native/platform/taskbar_id.h"

namespace desktop::native::platform {

std::string make_taskbar_id(std::initializer_list<std::string_view> parts) {
  std::string id;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!id.empty()) id += '.';
    for (char c : part) {
      // Tested byte by byte, so a three-byte UTF-8 character becomes three dots.
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      id += keep ? c : '.';
    }
  }
  if (id.size() > 128) id.resize(128);
  return id;
}

}  // namespace desktop::native::platform
