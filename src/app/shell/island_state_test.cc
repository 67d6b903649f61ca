/*
 * Checks which island entry is chosen, how its texts are formed and when there is no state at all.
 * Each test fills a StateSnapshot by hand, mostly from entry(), and reads the JSON that
 * build_island_state returns. The transfers argument stays empty, so the requests alone decide the
 * results.
 */
#include "app/shell/island_state.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

using controller::DecisionState;
using controller::IslandEntry;

// A sudo request that fills the fields a test doesn't care about; tests overwrite what they need.
IslandEntry entry(std::string id, std::int64_t created) {
  IslandEntry e;
  e.id = std::move(id);
  e.machine = "build-01";
  e.username = "ada";
  e.command_line = "apt upgrade";
  e.pam_service = "sudo";
  e.tty = "/dev/pts/3";
  e.created = created;
  e.expires = created + 60'000;
  return e;
}

TEST(IslandState, OldestRequestNotPutAwayWithTheCountOfTheRest) {
  controller::StateSnapshot s;
  s.island = {entry("c", 300), entry("a", 100), entry("b", 200), entry("d", 200)};
  // Puts away "a", the oldest, so the choice falls to the two created at 200 and "c" at 300 comes
  // last.
  s.island[1].dismissed = true;
  auto state = build_island_state(s, {});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["request"]["id"], "b");  // same time as d, earlier in the snapshot
  EXPECT_EQ((*state)["more"], 2);
  EXPECT_EQ((*state)["request"]["user"], "ada@build-01");
  EXPECT_EQ((*state)["request"]["origin"], "pts/3");
  EXPECT_EQ((*state)["request"]["title"], "sudo 请求");
  EXPECT_TRUE((*state)["request"]["deciding"].is_null());
  EXPECT_TRUE((*state)["transfers"].is_array());
}

TEST(IslandState, RequestTexts) {
  // The rows take the fallbacks and near misses: an empty command shows the service, an empty user
  // shows the machine alone, and "polkit-1x" must not count as "polkit-1".
  struct Case {
    std::string pam, command, user, tty, remote;
    DecisionState decision;
    std::string title, shown_command, shown_user, shown_origin;
    nlohmann::json deciding, error;
  } cases[] = {
      {"polkit-1", "", "", "/dev/pts/3", "10.0.0.5", {}, "系统授权请求", "polkit-1", "build-01", "pts/3 · 10.0.0.5",
       nullptr, nullptr},
      {"sudo", "ls", "ada", "/dev", "", {DecisionState::Kind::deciding, false, ""}, "sudo 请求", "ls", "ada@build-01",
       "/dev", "deny", nullptr},
      {"polkit-1x", "ls", "ada", "tty1", "", {DecisionState::Kind::failed, false, "失败"}, "sudo 请求", "ls",
       "ada@build-01", "tty1", nullptr, "失败"},
  };
  for (const auto& c : cases) {
    controller::StateSnapshot s;
    IslandEntry e = entry("x", 1);
    e.pam_service = c.pam;
    e.command_line = c.command;
    e.username = c.user;
    e.tty = c.tty;
    e.remote_host = c.remote;
    e.decision = c.decision;
    s.island = {e};
    // The entry is not dismissed, so there is a state to dereference. auto copies the request out
    // of the temporary, which is gone after this statement.
    auto r = (*build_island_state(s, {}))["request"];
    EXPECT_EQ(r["title"], c.title) << c.pam;
    EXPECT_EQ(r["command"], c.shown_command) << c.pam;
    EXPECT_EQ(r["user"], c.shown_user) << c.pam;
    EXPECT_EQ(r["origin"], c.shown_origin) << c.pam;
    EXPECT_EQ(r["deciding"], c.deciding) << c.pam;
    EXPECT_EQ(r["error"], c.error) << c.pam;
  }
}

TEST(IslandState, NothingPendingHidesTheIsland) {
  controller::StateSnapshot s;
  s.island = {entry("a", 1)};
  // With the only entry put away and no transfers, both conditions for no state hold.
  s.island[0].dismissed = true;
  EXPECT_FALSE(build_island_state(s, {}));
}

}  // namespace
}  // namespace app::shell
