#pragma once

#include <cstdint>
#include <functional>

#include "app/config.h"
#include "app/controller/neighbours.h"
#include "app/startup/clients.h"
#include "marquen/install/update_service.h"
#include "marquen/release/check.h"

// The controller's update seam: the check of the signed release index and
// the update task that downloads, verifies and hands over to its installer.
namespace app::startup {

// The check's outcome as the controller takes it: a failure before the index
// was accepted is a bare text (the saved sequence stays), afterwards the
// accepted sequence with the state.
controller::UpdateCheckResult update_check_result(marquen::release::IndexCheck check, std::uint64_t last_sequence);

// The index address on the "releases" endpoint, the "release_keys" (which
// `Config::parse` has checked), this program's version and the running
// system's version.
marquen::release::ReleaseCheckSetup release_check_setup(const SharedClients& clients, const Config& config);

// The update task's setup: the same client and keys, the running
// executable and the per-user directory.
marquen::install::UpdateSetup update_setup(const marquen::release::ReleaseCheckSetup& check,
                                           std::filesystem::path user_dir);

class ReleaseUpdates final : public controller::UpdateService {
 public:
  ReleaseUpdates(marquen::release::ReleaseCheckSetup setup, marquen::install::UpdateSetup install)
      : setup_(std::move(setup)), installer_(std::move(install)) {}

  base::Task<controller::UpdateCheckResult> check(std::uint64_t last_sequence) override;
  base::Task<base::Result<void, std::string>> install(controller::Release release,
                                                      std::function<void(controller::UpdateState)> progress) override;

 private:
  marquen::release::ReleaseCheckSetup setup_;
  marquen::install::UpdateInstaller installer_;
};

}  // namespace app::startup
