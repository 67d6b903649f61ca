#pragma once

#include <string>

#include "base/async.h"
#include "base/result.h"
#include "marquen/install/download.h"

namespace marquen::install {

// Runs update tasks. After a successful hand-over the data-operation
// registry stays closed until the process ends, whatever becomes of this
// object, since the installer is about to replace the client.
class UpdateInstaller {
 public:
  explicit UpdateInstaller(UpdateSetup setup) : setup_(std::move(setup)) {}

  base::Task<base::Result<void, std::string>> install(release::UpdateOffer offer,
                                                      std::function<void(UpdateProgress)> report);

 private:
  UpdateSetup setup_;
};

// Keeps the registry closed until the process ends: the client is quitting
// for an installer.
void hold_until_exit(MaintenanceHold hold);

// The running executable as the system reports it.
base::Result<std::filesystem::path, std::string> running_executable();

}  // namespace marquen::install
