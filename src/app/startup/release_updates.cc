/*
 * Connects the controller's update interface to the release index check and to the installer. A
 * check passes the saved sequence to the index check and translates the answer into the
 * controller's state together with the sequence to keep. An install goes the other way: the
 * controller's release is turned back into an offer, and the installer's progress is mapped to
 * controller states. Both setups share the HTTP client and the keys, and the install setup is
 * derived from the check setup.
 */
#include "app/startup/release_updates.h"

#include "base/version.h"
#include "platform/os_version.h"

namespace app::startup {

// With 9 saved, a check that accepted sequence 12 yields 12 even if it failed afterwards, while
// one that accepted nothing yields 9 and an error.
controller::UpdateCheckResult update_check_result(marquen::release::IndexCheck check, std::uint64_t last_sequence) {
  using namespace marquen::release;
  if (!check.accepted_sequence) {
    // A check without an accepted sequence must hold `CheckFailed`; any other state would make
    // `std::get` throw.
    return {last_sequence, base::make_unexpected(std::move(std::get<CheckFailed>(check.state).text))};
  }
  // The answer unless an offer or a failure is found below.
  controller::UpdateState state = controller::update_state::UpToDate{};
  if (auto* offer = std::get_if<UpdateOffer>(&check.state)) {
    state = controller::update_state::Available{
        controller::Release{offer->version, offer->url, offer->sha256, "", offer->size, offer->sequence}};
  } else if (auto* failed = std::get_if<CheckFailed>(&check.state)) {
    state = controller::update_state::Failed{std::move(failed->text)};
  }
  return {*check.accepted_sequence, std::move(state)};
}

marquen::release::ReleaseCheckSetup release_check_setup(const SharedClients& clients, const Config& config) {
  std::vector<marquen::release::ReleaseKey> keys;
  for (const std::string& text : config.release_keys) {
    // A text that does not load as a key is left out without an error.
    if (auto key = marquen::release::load_release_key(text)) keys.push_back(*key);
  }
  // Read once here, so that no check reads a file on the runtime.
  auto system = []() -> base::Result<marquen::release::RunningSystem, std::string> {
    auto distribution = platform::running_distribution();
    if (!distribution) return base::make_unexpected(std::move(distribution.error()));
    return marquen::release::RunningSystem{distribution->id, distribution->version_id,
                                           std::string(marquen::release::kRunningArch)};
  }();
  // The closure hands out a copy of the stored result, so a failed read is also repeated to later
  // checks until a new setup is made.
  return {clients.connector->http, marquen::release::index_address(config.releases), std::move(keys),
          std::string(base::kProgramVersion), [system = std::move(system)] { return system; }};
}

base::Task<controller::UpdateCheckResult> ReleaseUpdates::check(std::uint64_t last_sequence) {
  // The saved sequence is used twice: as input to the index check and as the value to fall back on
  // when no index is accepted.
  co_return update_check_result(co_await marquen::release::check_release_index(setup_, last_sequence), last_sequence);
}

marquen::install::UpdateSetup update_setup(const marquen::release::ReleaseCheckSetup& check,
                                           std::filesystem::path user_dir) {
  marquen::install::UpdateSetup setup;
  setup.http = check.http;
  setup.keys = check.keys;
  // Stays at its default when the running executable cannot be determined.
  if (auto exe = marquen::install::running_executable()) setup.executable = std::move(*exe);
  setup.user_dir = std::move(user_dir);
  return setup;
}

base::Task<base::Result<void, std::string>> ReleaseUpdates::install(
    controller::Release release, std::function<void(controller::UpdateState)> progress) {
  namespace up = marquen::install::update_progress;
  // The offer comes from the channel this client runs on.
  auto own = marquen::release::ReleaseVersion::parse(setup_.own_version);
  // The controller's release has no channel, so it is derived from the program's own version: a
  // release candidate gives "rc", and anything else, including a version that does not parse,
  // gives "stable".
  marquen::release::UpdateOffer offer{release.version, release.url,    release.sha256,
                                      own && own->rc ? "rc" : "stable", release.length, release.sequence};
  // The callback is captured by copy, so the installer can hold it independently of this
  // coroutine's parameter.
  co_return co_await installer_.install(std::move(offer), [progress](marquen::install::UpdateProgress p) {
    if (auto* d = std::get_if<up::Downloading>(&p)) {
      progress(controller::update_state::Downloading{d->done, d->total});
    } else if (std::holds_alternative<up::Verifying>(p)) {
      progress(controller::update_state::Verifying{});
    } else if (std::holds_alternative<up::Waiting>(p)) {
      progress(controller::update_state::Launching{});
    } else {
      // Reached by whichever stage is none of the three tested above.
      progress(controller::update_state::HandingOver{});
    }
  });
}

}  // namespace app::startup
