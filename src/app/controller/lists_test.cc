/*
 * Checks the project listings in three parts: the paged fetch, the merge of machines and the merge
 * of privilege requests. The paging tests script a fake project's answer for each page number,
 * then compare the items returned with the pages asked for. The merge tests need no runtime: they
 * pass hand-built resources to the merge functions, and where carry-over matters they merge twice,
 * changing the entries in between so that kept and refreshed fields can be told apart.
 */
#include "app/controller/lists.h"

#include <gtest/gtest.h>

#include "app/controller/testing/fakes.h"
#include "app/controller/testing/resources.h"
#include "base/testing/test_runtime.h"

namespace app::controller {
namespace {

using base::testing::TestRuntime;
using testing::FakeProjectServices;
using testing::machine;
using testing::machine_id;
using testing::request;
using testing::request_id;
namespace v1 = norla::v1;

// The total is independent of the count, so a test can build a page that contradicts its own
// total. Ids and names run from `first`: page_of(100, 50, 150) holds m100 to m149.
v1::MachineList page_of(int first, int count, std::int64_t total) {
  v1::MachineList l;
  for (int i = 0; i < count; ++i) l.items.push_back(machine(first + i, "m" + std::to_string(first + i)));
  l.total_count = total;
  return l;
}

struct ListsTest : ::testing::Test {
  TestRuntime rt;
  FakeProjectServices project{"p"};
  // The value() here unwraps only the runtime's result; the ApiResult inside is left for the test,
  // which may expect a failure.
  ApiResult<std::vector<v1::MachineResource>> list() {
    return std::move(rt.run(list_all_machines(project)).value());
  }
};

TEST_F(ListsTest, PagesAreFetchedUntilEmptyOrTheTotalIsReached) {
  struct Case {
    const char* name;
    std::function<ApiResult<v1::MachineList>(std::int64_t)> pages;
    std::vector<std::int64_t> asked;
    std::size_t items;
  };
  // With a total of 150, page 1 leaves 100 items, still short, and page 2 reaches 150, so no third
  // page is asked for. A total of 20 stops after page 1 but does not cut its 100 items. With a
  // total of 1,000,000 the empty page 4 ends the listing, and it counts among the pages asked.
  const std::vector<Case> cases = {
      {"an empty first page", [](std::int64_t) { return page_of(0, 0, 0); }, {1}, 0},
      {"total 150", [](std::int64_t p) { return page_of(int(p) * 100, p == 1 ? 100 : 50, 150); }, {1, 2}, 150},
      {"a total below the first page", [](std::int64_t) { return page_of(0, 100, 20); }, {1}, 100},
      {"a total never reached ends at an empty page",
       [](std::int64_t p) { return page_of(int(p) * 100, p <= 3 ? 100 : 0, 1000000); },
       {1, 2, 3, 4},
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake, so the pages recorded for the previous case must go before the
    // next comparison.
    project.machine_pages.clear();
    project.machines = c.pages;
    auto r = list();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), c.items);
    EXPECT_EQ(project.machine_pages, c.asked);
  }
}

TEST_F(ListsTest, AFailureOnAnyPageFailsTheWholeListing) {
  // The return type is spelled out because the two returns have different types. Pages 1 and 2
  // bring 200 items of 1000, which are given up when page 3 fails, and page 4 is never asked for.
  project.machines = [](std::int64_t p) -> ApiResult<v1::MachineList> {
    if (p == 3) return base::make_unexpected(NorlaApiError(rest::ServiceError(rest::ServiceError::NoAnswer{"x"})));
    return page_of(int(p) * 100, 100, 1000);
  };
  auto r = list();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().service()->no_answer());
  EXPECT_EQ(project.machine_pages, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(ListsTest, AServiceThatNeverEndsItsListingIsNotFollowedForEver) {
  // One item a page can't reach this total and no page is empty, so only the page limit ends the
  // loop. The result is an error, not the 1000 items gathered so far.
  project.machines = [](std::int64_t p) { return page_of(int(p), 1, std::numeric_limits<std::int64_t>::max()); };
  auto r = list();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(project.machine_pages.size(), static_cast<std::size_t>(kMaxListPages));
  EXPECT_NE(r.error().text().find("did not end within 1000 pages"), std::string::npos);
}

TEST(MachineEntries, FeaturesNamesAndOrder) {
  std::vector<v1::MachineResource> listed = {
      machine(1, "offline desktop", false),
      machine(2, "Beta"),
      machine(3, "terminal only", true, {"marquen.norla.host.v1"}),
      machine(4, "neither", true, {}),
      machine(5, "alpha"),
      machine(6, "", true, {}, "Aardvark"),
      machine(7, "unavailable", true, {}),
  };
  // Index 6 is machine 7. It names the desktop feature but in the unavailable state, which must
  // not count, so it sorts with the other online machines instead of beside alpha and Beta.
  listed[6].features.push_back({{}, "marquen.norla.virtualdesktop.host.v1", {}, v1::MachineFeatureState::unavailable});
  auto entries = merge_machine_list(std::nullopt, listed, State{});
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "terminal only", "Aardvark", "neither",
                                             "unavailable", "offline desktop"}));
  // Machine 6 has an empty name, so its hostname serves as both the shown name and the sort key.
  EXPECT_EQ(entries[3].hostname, "Aardvark");
  EXPECT_FALSE(entries[5].desktop);
}

TEST(MachineEntries, ARelistingCarriesTheRuntimePartAndSeedsNewMachinesFromTheSavedSettings) {
  State state;
  ForwardRule rule;
  rule.listen = *parse_socket_address("127.0.0.1:8080");
  rule.target = *parse_socket_address("127.0.0.1:80");
  // Only machine 2 has saved settings, so an SSH agent switch or a rule found on its entry can
  // only have come from here.
  state.machines[machine_id(2)] = MachineSettings{true, {rule}};

  auto first = merge_machine_list(std::nullopt, {machine(1, "one")}, state);
  first[0].connection.kind = ConnectionState::Kind::connected;
  first[0].terminals.push_back({7, {}});
  first[0].launching = "app";
  // Id 1 appears twice: the first occurrence takes over the previous runtime part, the second has
  // nothing left to take.
  auto second = merge_machine_list(std::move(first), {machine(1, "one renamed"), machine(2, "two"), machine(1, "dup")},
                                   state);
  ASSERT_EQ(second.size(), 3u);
  const MachineEntry* one = nullptr;
  const MachineEntry* dup = nullptr;
  const MachineEntry* two = nullptr;
  // Entries are found by name because the merge sorts them, so their positions differ from the
  // listed order.
  for (const auto& e : second) {
    if (e.name == "one renamed") one = &e;
    if (e.name == "dup") dup = &e;
    if (e.name == "two") two = &e;
  }
  ASSERT_TRUE(one && dup && two);
  EXPECT_EQ(one->connection.kind, ConnectionState::Kind::connected);
  EXPECT_EQ(one->terminals.size(), 1u);
  EXPECT_EQ(one->launching, "app");
  // The second listing of one id is seeded, not carried over.
  EXPECT_EQ(dup->connection.kind, ConnectionState::Kind::idle);
  EXPECT_TRUE(dup->terminals.empty());
  EXPECT_TRUE(two->ssh_agent);
  ASSERT_EQ(two->forwards.size(), 1u);
  EXPECT_EQ(two->forwards[0].status.kind, ForwardStatus::Kind::waiting);
}

TEST(RequestMerge, ServiceEntriesFollowTheListingExceptDecisionsOnTheirWay) {
  std::vector<IslandEntry> island;
  auto name = [](const std::string& id) { return "name of " + id; };
  merge_request_list(island, {request(1, 1), request(2, 1), request(3, 1)}, name);
  ASSERT_EQ(island.size(), 3u);
  EXPECT_EQ(island[0].machine, "name of " + machine_id(1));
  EXPECT_EQ(island[0].created, 1700000000500);
  EXPECT_EQ(island[0].expires, 1700000300000);

  // One entry is left in each state the next merge must tell apart: 1 deciding, 2 failed and
  // dismissed, 3 untouched, and 9 from another route.
  island[0].decision = {DecisionState::Kind::deciding, true, {}};
  island[1].decision = {DecisionState::Kind::failed, false, "失败"};
  island[1].dismissed = true;
  IslandEntry session;
  session.route = PromptRoute::session;
  session.id = request_id(9);
  island.push_back(session);
  // 1 is no longer listed but is being decided; 2 is listed again with new
  // texts; 3 is gone; 9 came from a session and is listed too.
  merge_request_list(island, {request(2, 1, "other"), request(9, 1), request(4, 2)}, name);
  std::vector<std::string> ids;
  for (const auto& e : island) ids.push_back(e.id);
  // Kept entries hold their places and new ones go to the end. Request 9 appears once, since its
  // id is already present through the session route.
  EXPECT_EQ(ids, (std::vector<std::string>{request_id(1), request_id(2), request_id(9), request_id(4)}));
  EXPECT_EQ(island[1].decision.text, "失败");
  EXPECT_TRUE(island[1].dismissed);
  // The entry is kept whole, so the command line is still the one from the first listing.
  EXPECT_EQ(island[1].command_line, "sudo ls");
  EXPECT_EQ(island[2].route, PromptRoute::session);
}

}  // namespace
}  // namespace app::controller
