#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "http/http_client.h"
#include "marquen/release/choice.h"
#include "marquen/release/envelope.h"
#include "marquen/release/index.h"
#include "marquen/release/version.h"

// The update check: fetches the signed release index over HTTPS, opens it,
// refuses one older than the newest accepted, and chooses the installer to
// move to with an HTTPS address for it.
namespace marquen::release {

inline constexpr std::string_view kIndexPath = "/norla-desktop/linux/v1/index.json";
inline constexpr std::size_t kLargestIndex = 262144;

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;
  std::string channel;  // "stable" or "rc"
  std::uint64_t size = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};

// The failure text: the message, then each cause after ": ".
struct CheckFailed {
  std::string text;
  friend bool operator==(const CheckFailed&, const CheckFailed&) = default;
};

using CheckState = std::variant<UpToDate, UpdateOffer, CheckFailed>;

struct IndexCheck {
  // The index's sequence once it was opened and was not a replay; absent
  // when the check failed before that.
  std::optional<std::uint64_t> accepted_sequence;
  CheckState state;
};

// The running system as system entries name it: the distribution and its
// version (see RunningSystem) on this build's architecture; the failure
// says why there is none.
using SystemQuery = std::function<base::Result<RunningSystem, std::string>()>;

struct ReleaseCheckSetup {
  std::shared_ptr<http::HttpClient> http;
  // The address of the index on the release endpoint.
  std::string index_url;
  std::vector<ReleaseKey> keys;
  // The version this client runs; a text that is not a version is a
  // development build, which never asks the network.
  std::string own_version;
  SystemQuery running_system;
};

// The release index address on the endpoint `base` (scheme and host).
std::string index_address(std::string_view base);

// The offer of an opened index for a client running `running`: nothing when
// it is up to date.
base::Result<std::optional<UpdateOffer>, std::string> choose_update_offer(const Index& index,
                                                                          const ReleaseVersion& running,
                                                                          const SystemQuery& running_system);

// One check; the request and its body are limited to 30 s on the task's
// clock, the body to `kLargestIndex` bytes.
base::Task<IndexCheck> check_release_index(ReleaseCheckSetup setup, std::uint64_t saved_sequence);

}  // namespace marquen::release
