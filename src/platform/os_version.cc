#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cerrno>

namespace platform {

std::string kernel_version_numbers(std::string_view release) {
  std::size_t end = 0;
  while (end < release.size()) {
    const char c = release[end];
    const bool digit = c >= '0' && c <= '9';
    // A dot only between two digits.
    const bool dot = c == '.' && end > 0 && end + 1 < release.size() && release[end + 1] >= '0' &&
                     release[end + 1] <= '9';
    if (!digit && !dot) break;
    ++end;
  }
  return std::string(release.substr(0, end));
}

base::Result<std::string, std::uint32_t> os_version() {
  utsname names{};
  if (uname(&names) != 0) return base::make_unexpected(static_cast<std::uint32_t>(errno));
  return kernel_version_numbers(names.release);
}

}  // namespace platform
