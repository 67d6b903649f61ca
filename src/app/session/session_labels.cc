/*
 * Shortens dotted names into labels by dropping the trailing parts they have in common.
 * session_label_table picks the machines its predicate accepts, passes their names to
 * shorten_dotted_names and pairs the results with the ids by index. Splitting and comparing work
 * on views into the caller's strings, so those must stay alive and unmoved until the labels are
 * built.
 */
#include "app/session/session_labels.h"

#include <algorithm>
#include <cstddef>

namespace app::session {

namespace {

// The result has at least one part: "" gives one empty part, and "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::vector<std::string> shorten_dotted_names(const std::vector<std::string_view>& names) {
  std::vector<std::vector<std::string_view>> split;
  split.reserve(names.size());
  std::size_t fewest = 0;
  for (auto name : names) {
    split.push_back(split_dots(name));
    // The first name sets the minimum; starting from the initial 0, std::min would stay at 0.
    fewest = split.size() == 1 ? split.back().size() : std::min(fewest, split.back().size());
  }
  std::size_t shared = 0;
  if (fewest > 1) {
    // Stopping at fewest - 1 leaves each name a part and keeps the index in part_of from wrapping.
    while (shared < fewest - 1) {
      auto part_of = [&](const std::vector<std::string_view>& parts) { return parts[parts.size() - 1 - shared]; };
      std::string_view first = part_of(split.front());
      bool same = std::all_of(split.begin(), split.end(), [&](const auto& parts) { return part_of(parts) == first; });
      if (!same) break;
      ++shared;
    }
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (shared == 0) {
      out.emplace_back(names[i]);
      continue;
    }
    // The kept parts are a prefix of the name: cut at the start of the
    // first shared part.
    const auto& parts = split[i];
    // For "w1.lab.corp" with shared 2 this is "lab" at offset 3; the further - 1 drops the dot,
    // leaving "w1".
    std::string_view first_cut = parts[parts.size() - shared];
    out.emplace_back(names[i].substr(0, static_cast<std::size_t>(first_cut.data() - names[i].data()) - 1));
  }
  return out;
}

std::map<std::string, std::string, std::less<>> session_label_table(
    const std::vector<MachineName>& machines, const std::function<bool(std::string_view id)>& shown) {
  std::vector<const MachineName*> members;
  for (const auto& m : machines) {
    if (shown(m.id)) members.push_back(&m);
  }
  std::map<std::string, std::string, std::less<>> table;
  if (members.size() < 2) return table;
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const auto* m : members) names.push_back(m->name);
  auto shortened = shorten_dotted_names(names);
  // If an id occurs twice, the later machine's label wins.
  for (std::size_t i = 0; i < members.size(); ++i) table.insert_or_assign(members[i]->id, std::move(shortened[i]));
  return table;
}

}  // namespace app::session
