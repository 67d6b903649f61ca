#include "platform/os_version.h"

#include <fstream>
#include <sstream>

namespace platform {

std::string os_release_version_id(std::string_view text) {
  constexpr std::string_view kKey = "VERSION_ID=";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

base::Result<std::string, std::string> distribution_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    auto version = os_release_version_id(text.str());
    if (version.empty()) return base::make_unexpected(std::string(path) + " names no VERSION_ID");
    return version;
  }
  return base::make_unexpected(std::string("no os-release file"));
}

}  // namespace platform
