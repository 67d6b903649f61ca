/*
 * Splits each name at its dots, counts how many trailing parts agree in every name, and joins what
 * is left in front of them.
 */
#include "app/shell/shell_services.h"

#include <algorithm>
#include <string_view>

namespace app::shell {

std::vector<std::string> shorten_dotted_names(const std::vector<std::string>& names) {
  std::vector<std::vector<std::string_view>> parts;
  for (const auto& name : names) {
    std::vector<std::string_view> p;
    std::string_view rest = name;
    for (;;) {
      const std::size_t dot = rest.find('.');
      // A trailing dot yields an empty last part: "a.." splits into "a", "" and "".
      p.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    parts.push_back(std::move(p));
  }
  std::size_t fewest = parts.empty() ? 0 : parts[0].size();
  for (const auto& p : parts) fewest = std::min(fewest, p.size());

  std::size_t shared = 0;
  // Keeps `fewest - 1` from wrapping on an empty list. The loop stops one part short, so "a.b"
  // twice gives shared = 1 and both labels keep "a".
  if (fewest > 1) {
    while (shared < fewest - 1) {
      const std::string_view last = parts[0][parts[0].size() - 1 - shared];
      const bool all =
          std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return p[p.size() - 1 - shared] == last; });
      if (!all) break;
      ++shared;
    }
  }
  std::vector<std::string> out;
  for (const auto& p : parts) {
    std::string label;
    for (std::size_t i = 0; i + shared < p.size(); ++i) {
      if (i) label += '.';
      label += p[i];
    }
    out.push_back(std::move(label));
  }
  return out;
}

}  // namespace app::shell
