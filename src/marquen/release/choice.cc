/*
 * Decides which release and artifact an installed version should move to. The channel's version
 * sets the upper bound and the installed version the lower one; releases between them are filtered
 * by their own limits, the running system and the artifact wanted, and the highest survivor wins.
 * Having nothing newer is a success with an empty result, while a channel that promises something
 * newer that nothing can deliver is an error.
 */
#include "marquen/release/choice.h"

#include <algorithm>
#include <vector>

namespace marquen::release {

namespace {

// "10.0.22631" as numbers; nothing when a piece is empty or not a number.
std::optional<std::vector<std::uint64_t>> read_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    // For the last piece `dot` is npos, and `substr` then takes the rest of the text. A trailing
    // dot leaves an empty piece for the next round, which fails.
    std::size_t dot = text.find('.');
    auto n = parse_lenient_u64(text.substr(0, dot));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// A text that does not parse sets no limit.
std::optional<ReleaseVersion> limit(const std::optional<std::string>& text) {
  return text ? ReleaseVersion::parse(*text) : std::nullopt;
}

}  // namespace

std::string RunningSystem::display() const {
  return version.empty() ? os + " " + arch : os + " " + version + " " + arch;
}

bool runs_on(const Release& release, const RunningSystem& system) {
  std::optional<std::vector<std::uint64_t>> running;
  // From here an unset `running` means a rolling system. A version that is present but unreadable
  // is admitted by no entry.
  if (!system.version.empty()) {
    running = read_numbers(system.version);
    if (!running) return false;
  }
  for (const std::string& entry : release.systems) {
    std::size_t space = entry.find(' ');
    if (space == std::string::npos || std::string_view(entry).substr(0, space) != system.os) continue;
    auto minimum = read_numbers(std::string_view(entry).substr(space + 1));
    // A bad minimum spoils only its own entry. This comes before the rolling case, so "arch x"
    // admits nothing while "arch 0" admits any rolling arch.
    if (!minimum) continue;
    if (!running) return true;  // rolling: the name alone
    // Compares number by number, and a shorter list that is a prefix counts as lower: 10.0.22631
    // meets 10.0.22000 but not 10.0.22631.1.
    if (!std::lexicographical_compare(running->begin(), running->end(), minimum->begin(), minimum->end())) {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<UpdateChoice>, ReleaseError> choose_update(const Index& index, std::string_view channel,
                                                                      const ReleaseVersion& installed,
                                                                      const RunningSystem& system,
                                                                      std::string_view artifact_os,
                                                                      std::string_view artifact_format) {
  auto found = index.channels.find(std::string(channel));
  if (found == index.channels.end()) {
    return base::make_unexpected(ReleaseError{"the index has no channel " + std::string(channel)});
  }
  const Channel& offered = found->second;
  auto newest = ReleaseVersion::parse(offered.version);
  if (!newest) return base::make_unexpected(ReleaseError{"the index names version " + offered.version});
  // Returns before the minimum is looked at, so a high `minimum_version` cannot force a move when
  // the channel has nothing newer.
  if (!(*newest > installed)) return std::optional<UpdateChoice>();

  auto minimum = limit(offered.minimum_version);
  const bool required = minimum && installed < *minimum;

  // Points into `index`, which must stay unchanged until the result copies both values.
  const Release* best = nullptr;
  const Artifact* best_artifact = nullptr;
  std::optional<ReleaseVersion> best_version;
  for (const Release& release : index.releases) {
    auto version = ReleaseVersion::parse(release.version);
    // Keeps versions above the installed one up to and including the channel's: from 0.1.4 with
    // 1.0.0 offered, 0.9.0 qualifies and 3.0.0 does not.
    if (!version || !(*version > installed) || *version > *newest) continue;
    // An installed version equal to `updates_from` may still update.
    if (auto from = limit(release.updates_from); from && installed < *from) continue;
    if (!runs_on(release, system)) continue;
    auto artifact = std::find_if(release.artifacts.begin(), release.artifacts.end(), [&](const Artifact& a) {
      return a.os == artifact_os && a.arch == system.arch && a.format == artifact_format;
    });
    if (artifact == release.artifacts.end()) continue;
    // A later release of the same version wins.
    if (!best_version || *version >= *best_version) {
      best = &release;
      best_artifact = &*artifact;
      best_version = version;
    }
  }
  if (!best) {
    return base::make_unexpected(ReleaseError{"the " + std::string(channel) + " channel offers " + newest->display() +
                                              ", but no release up to it runs on " + system.display() +
                                              " or updates from " + installed.display()});
  }
  return std::optional<UpdateChoice>(UpdateChoice{*best, *best_artifact, offered.rollout_seconds,
                                                  offered.minimum_grace_seconds, required});
}

}  // namespace marquen::release
