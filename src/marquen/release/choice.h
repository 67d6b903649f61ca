#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "marquen/release/envelope.h"
#include "marquen/release/index.h"
#include "marquen/release/version.h"

// Choosing the release and artifact to move to from an opened index.
namespace marquen::release {

// A Linux system is named by its distribution (os-release's ID, "debian"),
// whose versions mean nothing to another's: a system entry "debian 12"
// admits Debian 12 and later only. A rolling distribution has no version
// and is admitted by an entry of its name whatever the entry's version.
struct RunningSystem {
  std::string os;
  std::string version;  // numbers separated by "."; empty on a rolling system
  std::string arch;

  // The texts separated by single spaces (an empty version left out).
  std::string display() const;
};

struct UpdateChoice {
  Release release;
  Artifact artifact;
  std::uint64_t rollout_seconds = 0;
  std::uint64_t minimum_grace_seconds = 0;
  bool required = false;
};

// Nothing: the channel offers nothing newer than `installed`. `index` must
// come from `open_index`, so that its versions parse.
base::Result<std::optional<UpdateChoice>, ReleaseError> choose_update(const Index& index, std::string_view channel,
                                                                      const ReleaseVersion& installed,
                                                                      const RunningSystem& system,
                                                                      std::string_view artifact_os,
                                                                      std::string_view artifact_format);

// Whether one of the release's system entries admits `system`.
bool runs_on(const Release& release, const RunningSystem& system);

}  // namespace marquen::release
