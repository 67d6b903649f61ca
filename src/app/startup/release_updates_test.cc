/*
 * Checks how index results are translated for the controller and that an install is refused for a
 * client that was not installed. The translation tests use saved sequence 9 and accepted sequence
 * 12, so a mix-up of the two would show. The install test runs the real update task on a test
 * runtime.
 */
#include "app/startup/release_updates.h"

#include <gtest/gtest.h>

#include "base/testing/test_runtime.h"

namespace app::startup {
namespace {

using marquen::release::CheckFailed;
using marquen::release::IndexCheck;
using marquen::release::UpdateOffer;
using marquen::release::UpToDate;
namespace update_state = controller::update_state;

// Walks through the four outcomes: failure before acceptance, failure after it, up to date, and an
// offer.
TEST(ReleaseUpdatesTest, OnlyAnAcceptedIndexCarriesItsSequence) {
  auto before = update_check_result(IndexCheck{std::nullopt, CheckFailed{"拒绝回放旧的发行索引"}}, 9);
  ASSERT_FALSE(before.outcome);
  EXPECT_EQ(before.outcome.error(), "拒绝回放旧的发行索引");

  auto failed = update_check_result(IndexCheck{12, CheckFailed{"发行索引没有可用的 HTTPS 下载地址"}}, 9);
  EXPECT_EQ(failed.sequence, 12u);
  // A failure after acceptance is a state inside a successful outcome, not an error.
  ASSERT_TRUE(failed.outcome);
  EXPECT_EQ(std::get<update_state::Failed>(*failed.outcome).text, "发行索引没有可用的 HTTPS 下载地址");

  auto current = update_check_result(IndexCheck{12, UpToDate{}}, 9);
  EXPECT_EQ(current.sequence, 12u);
  EXPECT_TRUE(current.outcome && std::holds_alternative<update_state::UpToDate>(*current.outcome));

  // The offer's channel "stable" does not reach the controller's release, whose corresponding
  // field is expected to be empty.
  auto offered =
      update_check_result(IndexCheck{12, UpdateOffer{"1.0.0", "https://m.test/setup", "AB", "stable", 1000, 12}}, 9);
  ASSERT_TRUE(offered.outcome);
  EXPECT_EQ(std::get<update_state::Available>(*offered.outcome).release,
            (controller::Release{"1.0.0", "https://m.test/setup", "AB", "", 1000, 12}));
}

// The default check setup has no keys, and the user directory does not exist. The refusal must
// come before any progress is reported, so the callback itself fails the test.
TEST(ReleaseUpdatesTest, AClientThatIsNotInstalledIsNotUpdated) {
  marquen::release::ReleaseCheckSetup check;
  ReleaseUpdates updates(check, update_setup(check, "/nonexistent"));
  base::testing::TestRuntime rt;
  auto done = rt.run(updates.install(controller::Release{"1.0.0", "https://m.test/setup", "AB", "", 1000, 12},
                                     [](controller::UpdateState) { ADD_FAILURE() << "no progress expected"; }));
  // The outer result belongs to the run and must succeed; the inner one is the install's own and
  // must carry the error.
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error(), "当前不是已安装的客户端，请先使用完整安装包安装");
}

}  // namespace
}  // namespace app::startup
