/*
 * Follows the registry through open, draining, closed and open again, using a private registry for
 * each test. Drains run as tasks that put their hold into a shared slot, so a test decides when
 * the registry reopens by emptying that slot. Running the runtime until idle between steps lets a
 * drain reach its wait or finish.
 */
#include "desktop/session/data/registry/data_operations.h"

#include <gtest/gtest.h>

#include "base/race.h"
#include "base/task.h"
#include "base/testing/test_runtime.h"

namespace desktop::session::data {
namespace {

using base::testing::TestRuntime;
using std::chrono_literals::operator""s;

// Spawned tasks hand back copies, so the hold is put into a slot instead.
using HoldSlot = std::shared_ptr<std::optional<MaintenanceHold>>;
// Both arguments are taken by value, so the registry and the slot stay alive while the task is
// suspended, whatever the test drops.
base::Task<void> drain_into(std::shared_ptr<DataOperationRegistry> registry, HoldSlot slot) {
  slot->emplace(co_await registry->drain());
}

void expect_refused(DataOperationRegistry& registry) {
  auto refused = registry.begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 14);
  EXPECT_EQ(refused.error().message, "the desktop is exiting for maintenance");
}

TEST(DataOperationRegistry, DrainWithNothingRunningClosesAtOnceUntilTheHoldGoes) {
  TestRuntime rt;
  auto registry = DataOperationRegistry::create_for_testing();
  auto hold = std::make_shared<std::optional<MaintenanceHold>>();
  rt.run(drain_into(registry, hold), TestRuntime::Time::frozen);
  ASSERT_TRUE(*hold);
  expect_refused(*registry);
  EXPECT_EQ(registry->running(), 0u);
  hold->reset();
  // The guard is a temporary, so this operation is already counted out again when the statement
  // ends.
  EXPECT_TRUE(registry->begin());
}

TEST(DataOperationRegistry, DrainWaitsForEveryRunningOperation) {
  TestRuntime rt;
  auto registry = DataOperationRegistry::create_for_testing();
  auto first = registry->begin();
  auto second = registry->begin();
  ASSERT_TRUE(first && second);
  auto hold = std::make_shared<std::optional<MaintenanceHold>>();
  auto drain = rt.spawn(drain_into(registry, hold));
  // The drain now sees two running operations and waits; the block that follows brings the count
  // down to one.
  rt.run_until_idle();
  { auto done = std::move(*first); }
  rt.run_until_idle();
  EXPECT_FALSE(drain.is_finished());
  // The temporary guard takes the count from 1 to 2 and back to 1. It never reaches 0, so the
  // drain is not woken here.
  EXPECT_TRUE(registry->begin());  // still open while the drain waits
  { auto done = std::move(*second); }
  rt.run_until_idle();
  ASSERT_TRUE(drain.is_finished());
  EXPECT_TRUE(registry->exiting());
  expect_refused(*registry);

  // A second drain waits for the first hold, then closes again.
  auto second_hold = std::make_shared<std::optional<MaintenanceHold>>();
  auto again = rt.spawn(drain_into(registry, second_hold));
  rt.run_until_idle();
  EXPECT_FALSE(again.is_finished());
  // Emptying the slot destroys the hold, which reopens the registry and wakes the second drain.
  hold->reset();
  rt.run_until_idle();
  EXPECT_TRUE(again.is_finished());
  EXPECT_TRUE(registry->exiting());
}

TEST(DataOperationRegistry, AnAbandonedDrainIsAFailureAndLeavesTheRegistryOpen) {
  TestRuntime rt;
  auto registry = DataOperationRegistry::create_for_testing();
  auto running = registry->begin();
  auto hold = std::make_shared<std::optional<MaintenanceHold>>();
  // The guard in `running` lives until the test ends, so the count stays at 1 and only the limit
  // can end the drain. The outer result comes from the run, the inner one from the timeout.
  auto drained = rt.run(base::timeout(10s, drain_into(registry, hold)));
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);  // the limit passed: reported as such, and no hold
  EXPECT_FALSE(*hold);
  EXPECT_FALSE(registry->exiting());
  // The abandoned drain never reached its closing step, so new operations are still admitted.
  EXPECT_TRUE(registry->begin());
}

}  // namespace
}  // namespace desktop::session::data
