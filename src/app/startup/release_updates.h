#pragma once

#include <cstdint>
#include <functional>

#include "app/config.h"
#include "app/controller/neighbours.h"
#include "app/startup/clients.h"
#include "marquen/release/check.h"

// The controller's update seam over the signed release index.
namespace app::startup {

// The check's outcome as the controller takes it: a failure before the index
// was accepted is a bare text (the saved sequence stays), afterwards the
// accepted sequence with the state.
controller::UpdateCheckResult update_check_result(marquen::release::IndexCheck check, std::uint64_t last_sequence);

// The index address on the "releases" endpoint, the "release_keys" (which
// `Config::parse` has checked), this program's version and the running
// system's version.
marquen::release::ReleaseCheckSetup release_check_setup(const SharedClients& clients, const Config& config);

class ReleaseUpdates final : public controller::UpdateService {
 public:
  explicit ReleaseUpdates(marquen::release::ReleaseCheckSetup setup) : setup_(std::move(setup)) {}

  base::Task<controller::UpdateCheckResult> check(std::uint64_t last_sequence) override;
  // Downloading and handing over to an installer is not part of this
  // program: every request fails with a text that says so.
  base::Task<base::Result<void, std::string>> install(controller::Release release,
                                                      std::function<void(controller::UpdateState)> progress) override;

 private:
  marquen::release::ReleaseCheckSetup setup_;
};

}  // namespace app::startup
