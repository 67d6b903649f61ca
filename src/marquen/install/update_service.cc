/*
 * Awaits the installer hand-over and, when it succeeds, moves the resulting hold into process-wide
 * storage, so neither the coroutine's end nor the UpdateInstaller's destruction releases it.
 */
#include "marquen/install/update_service.h"

#include <mutex>
#include <vector>

namespace marquen::install {

void hold_until_exit(MaintenanceHold hold) {
  static std::mutex mu;
  static std::vector<MaintenanceHold> kept;
  // Callers share one vector, so growing it needs the lock.
  std::lock_guard lock(mu);
  kept.push_back(std::move(hold));
}

base::Task<base::Result<void, std::string>> UpdateInstaller::install(release::UpdateOffer offer,
                                                                     std::function<void(UpdateProgress)> report) {
  auto done = co_await install_update(std::move(offer), setup_, std::move(report));
  if (!done) co_return base::make_unexpected(std::move(done.error()));
  hold_until_exit(std::move(*done));
  co_return base::Result<void, std::string>();
}

base::Result<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link's text once the executable's file is unlinked.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::make_unexpected(ec.message());
  return path;
}

}  // namespace marquen::install
