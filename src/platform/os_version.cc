#include "platform/os_version.h"

#include <fstream>
#include <sstream>

namespace platform {

namespace {

// The value of KEY=VALUE, without its quotes. Escapes inside quotes are
// taken as they stand: neither value holds any (os-release(5) allows only
// a-z, 0-9, ".", "_" and "-" in both).
std::string_view value_of(std::string_view line, std::string_view key) {
  std::string_view value = line.substr(key.size());
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

Distribution os_release_distribution(std::string_view text) {
  constexpr std::string_view kId = "ID=";
  constexpr std::string_view kVersionId = "VERSION_ID=";
  Distribution d{"linux", ""};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with(kId)) {
      if (auto id = value_of(line, kId); !id.empty()) d.id = std::string(id);
    } else if (line.starts_with(kVersionId)) {
      d.version_id = std::string(value_of(line, kVersionId));
    }
  }
  return d;
}

base::Result<Distribution, std::string> running_distribution() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return os_release_distribution(text.str());
  }
  return base::make_unexpected(std::string("no os-release file"));
}

}  // namespace platform
