/*
 * Counts running operations and closes the gate once none is left. The count and the gate change
 * under one mutex, so no operation can be admitted between the drain's check and its closing.
 * Guards and holds report back when released, and the notifier then wakes waiting drains to check
 * again.
 */
#include "desktop/session/data/registry/data_operations.h"

#include <utility>

namespace desktop::session::data {

DataOperationRegistry& DataOperationRegistry::process() {
  // The heap-held pointer is never deleted, so guards released during static destruction still
  // find the registry. It is a shared_ptr because begin and drain call shared_from_this.
  static auto* const registry = new std::shared_ptr<DataOperationRegistry>(create_for_testing());
  return **registry;
}

std::shared_ptr<DataOperationRegistry> DataOperationRegistry::create_for_testing() {
  return std::make_shared<DataOperationRegistry>(PassKey{});
}

base::Result<DataOperationGuard, Status> DataOperationRegistry::begin() {
  std::lock_guard lock(mu_);
  if (exiting_) return base::make_unexpected(new_status(Code::unavailable, kExitingForMaintenance));
  ++running_;
  return DataOperationGuard(shared_from_this());
}

base::Task<MaintenanceHold> DataOperationRegistry::drain() {
  auto self = shared_from_this();
  for (;;) {
    // Registered before the state is checked, so an operation ending between the check and the
    // wait still wakes this drain.
    auto wait = idle_.register_waiter();
    {
      std::lock_guard lock(mu_);
      // Testing for an existing hold as well lets only one of several waiting drains close the
      // registry; the others wait on.
      if (running_ == 0 && !exiting_) {
        exiting_ = true;
        co_return MaintenanceHold(self);
      }
    }
    co_await wait.wait();
  }
}

std::uint64_t DataOperationRegistry::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool DataOperationRegistry::exiting() const {
  std::lock_guard lock(mu_);
  return exiting_;
}

void DataOperationRegistry::operation_ended() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void DataOperationRegistry::reopen() {
  {
    std::lock_guard lock(mu_);
    exiting_ = false;
  }
  // Another drain may be waiting for this hold to go, even though no operation is running.
  idle_.notify_all();
}

DataOperationGuard& DataOperationGuard::operator=(DataOperationGuard&& o) noexcept {
  if (this != &o) {
    // The operation held so far is counted out before the new one is taken over; otherwise its
    // count would never drop and a drain would wait forever.
    release();
    registry_ = std::move(o.registry_);
  }
  return *this;
}

void DataOperationGuard::release() {
  // The exchange leaves the guard empty, so it counts out once only, and a moved-from guard not at
  // all.
  if (auto r = std::exchange(registry_, nullptr)) r->operation_ended();
}

MaintenanceHold& MaintenanceHold::operator=(MaintenanceHold&& o) noexcept {
  if (this != &o) {
    release();
    registry_ = std::move(o.registry_);
  }
  return *this;
}

void MaintenanceHold::release() {
  if (auto r = std::exchange(registry_, nullptr)) r->reopen();
}

}  // namespace desktop::session::data
