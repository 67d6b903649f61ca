/*
 * Tests the clock estimate, the service time derived from it, and verification while the keys are
 * being replaced. A manual clock fixes this computer's time, so each offset is an exact number of
 * milliseconds. The log is captured because the estimate is updated on each check while only large
 * changes are reported.
 */
#include "virtualdesktop/peer/trust/service_trust.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/manual_clock.h"
#include "virtualdesktop/peer/trust/testing/service_signer.h"

namespace virtualdesktop::peer {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;

const auto kLocal = std::chrono::system_clock::time_point(1'800'000'000s);

TEST(ServiceClock, FollowsTheServiceAndLogsOnlyJumpsOfMoreThanASecond) {
  auto local = std::make_shared<base::testing::ManualClock>(kLocal);
  ServiceClock clock(local);
  LogCapture log;
  // The estimate starts at 0, so this is a change of 800 ms: stored, but not logged.
  check_service_clock(clock, kLocal + 800ms);
  EXPECT_EQ(clock.ahead_ms(), 800);
  // The change counts from the last estimate, not from zero: 2500 - 800 = 1700 ms, which is
  // logged.
  check_service_clock(clock, kLocal + 2500ms);
  EXPECT_EQ(clock.ahead_ms(), 2500);
  // A change of 100 ms stays silent, yet 2400 becomes the value the next check compares with.
  check_service_clock(clock, kLocal + 2400ms);
  // Sub-millisecond parts are cut towards zero on both sides.
  local->set_now(local->now() + 10s + 700us);
  // Counted from kLocal, the service's 8500.3 ms is cut to 8500 and the local 10000.7 ms to 10000,
  // which gives -1500. The change from 2400 is 3900 ms, so this is the second logged event.
  check_service_clock(clock, kLocal + 10s - 1500ms + 300us);
  EXPECT_EQ(clock.ahead_ms(), -1500);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [event, ahead] : {std::pair{events[0], 2500}, std::pair{events[1], -1500}}) {
    EXPECT_EQ(event.level, base::log::Level::info);
    EXPECT_EQ(event.target, "desktop_session::participant");
    EXPECT_EQ(event.message, "the service's clock differs from this computer's");
    ASSERT_EQ(event.fields.size(), 1u);
    EXPECT_EQ(event.fields[0].key, "ahead_ms");
    EXPECT_EQ(std::get<std::int64_t>(event.fields[0].value), ahead);
  }
}

TEST(ServiceClock, ServiceNowIsTheLocalTimeShiftedByTheEstimate) {
  auto local = std::make_shared<base::testing::ManualClock>(kLocal);
  auto clock = std::make_shared<ServiceClock>(local);
  EXPECT_EQ(service_now(*clock), kLocal);
  check_service_clock(*clock, kLocal - 1500ms);
  EXPECT_EQ(service_now(*clock), kLocal - 1500ms);

  ServiceTrust trust("issuer", std::make_shared<ServiceKeysSlot>(ServiceKeys{}), clock);
  EXPECT_EQ(trust.issuer(), "issuer");
  EXPECT_EQ(trust.service_now(), WallTime::from_system(kLocal - 1500ms));
  // A millisecond is 10,000 ticks, so the shifted Unix milliseconds are scaled first and then
  // moved to the 1601 epoch.
  EXPECT_EQ(trust.service_now().ticks, (std::int64_t{1'800'000'000} * 1000 - 1500) * 10'000 + WallTime::kUnixEpoch);
}

TEST(ServiceTrust, VerifiesWithTheKeysHeldAtThatMoment) {
  // The signers need different ids: each key set holds one key, and the ids show which set
  // answered.
  testing::ServiceSigner old_key, new_key{.key_id = "k2"};
  auto slot = std::make_shared<ServiceKeysSlot>(old_key.keys("issuer"));
  ServiceTrust trust("issuer", slot,
                     std::make_shared<ServiceClock>(std::make_shared<base::testing::ManualClock>()));
  const std::vector<std::uint8_t> message = {9, 9};
  const auto old_signature = old_key.sign("a.Scope", message);
  const auto new_signature = new_key.sign("a.Scope", message);
  EXPECT_TRUE(verify_service_signature(trust, "k1", "a.Scope", message, old_signature));
  EXPECT_FALSE(verify_service_signature(trust, "k2", "a.Scope", message, new_signature));

  // This pointer keeps the old set alive after the slot has let go of it.
  const auto before = slot->current();
  slot->replace(new_key.keys("issuer"));
  EXPECT_FALSE(verify_service_signature(trust, "k1", "a.Scope", message, old_signature));
  EXPECT_TRUE(verify_service_signature(trust, "k2", "a.Scope", message, new_signature));
  // A check that took the old set before the renewal still has it whole.
  EXPECT_TRUE(find_service_key(*before, "k1", "a.Scope", message, old_signature));
}

}  // namespace
}  // namespace virtualdesktop::peer
