#pragma once

#include <cstdio>
#include <string>

namespace base::detail {

// Printable ASCII is shown as itself in backquotes; anything else by its byte
// value, so a fault message never carries a broken character.
inline std::string describe_char(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return std::string("`") + c + "`";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
  return buf;
}

}  // namespace base::detail
