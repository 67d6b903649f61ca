#pragma once

// The process-wide count of running data operations and the maintenance
// gate. Every read of offered data, file offer, download and paste holds a
// DataOperationGuard for its whole run. Before the hand-over to the installer
// the drain waits until none runs and closes the registry in the same locked
// step; from then on every new operation is refused with {14, "the desktop is
// exiting for maintenance"} until the MaintenanceHold is released.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/async.h"
#include "base/notify.h"
#include "base/result.h"
#include "desktop/session/data/status.h"

namespace desktop::session::data {

inline constexpr const char* kExitingForMaintenance = "the desktop is exiting for maintenance";

class DataOperationRegistry;

// One admitted data operation; releasing it counts the operation out.
class DataOperationGuard {
 public:
  DataOperationGuard(DataOperationGuard&&) noexcept = default;
  DataOperationGuard& operator=(DataOperationGuard&& o) noexcept;
  DataOperationGuard(const DataOperationGuard&) = delete;
  DataOperationGuard& operator=(const DataOperationGuard&) = delete;
  ~DataOperationGuard() { release(); }

 private:
  friend class DataOperationRegistry;
  explicit DataOperationGuard(std::shared_ptr<DataOperationRegistry> registry) : registry_(std::move(registry)) {}
  void release();
  std::shared_ptr<DataOperationRegistry> registry_;
};

// The registry's closed state; releasing it reopens the registry.
class MaintenanceHold {
 public:
  MaintenanceHold(MaintenanceHold&&) noexcept = default;
  MaintenanceHold& operator=(MaintenanceHold&& o) noexcept;
  MaintenanceHold(const MaintenanceHold&) = delete;
  MaintenanceHold& operator=(const MaintenanceHold&) = delete;
  ~MaintenanceHold() { release(); }

 private:
  friend class DataOperationRegistry;
  explicit MaintenanceHold(std::shared_ptr<DataOperationRegistry> registry) : registry_(std::move(registry)) {}
  void release();
  std::shared_ptr<DataOperationRegistry> registry_;
};

class DataOperationRegistry : public std::enable_shared_from_this<DataOperationRegistry> {
  struct PassKey {};

 public:
  explicit DataOperationRegistry(PassKey) {}
  // The one registry of the process, made on first use and never freed.
  static DataOperationRegistry& process();
  // A registry of its own, for tests that must not share the process's.
  static std::shared_ptr<DataOperationRegistry> create_for_testing();

  // Admits one more operation, or refuses while closed. Never waits.
  base::Result<DataOperationGuard, Status> begin();
  // Waits until no operation runs and no other hold exists, then closes.
  // It has no time limit of its own: callers race it against their own
  // events (a deadline, the installer's pipe). Abandoning the wait before it
  // completes leaves the registry as it was.
  base::Task<MaintenanceHold> drain();

  std::uint64_t running() const;
  bool exiting() const;

 private:
  friend class DataOperationGuard;
  friend class MaintenanceHold;
  void operation_ended();
  void reopen();

  base::Notifier idle_;
  mutable std::mutex mu_;
  std::uint64_t running_ = 0;
  bool exiting_ = false;
};

// The process registry's operations.
inline base::Result<DataOperationGuard, Status> begin_data_operation() {
  return DataOperationRegistry::process().begin();
}
inline base::Task<MaintenanceHold> drain_data_operations() { return DataOperationRegistry::process().drain(); }

}  // namespace desktop::session::data
