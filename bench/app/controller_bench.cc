// The controller's snapshot with 1,000 listed machines and 200 island
// entries: building and sending it (`publish_state`), and one whole step of
// the command loop (an unknown dismissal, which changes nothing, then the
// snapshot every step ends with),
// against a plain copy of the two tables the snapshot has to carry.
// Allocations are counted per snapshot.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/controller/controller.h"
#include "app/controller/testing/fakes.h"
#include "app/controller/testing/resources.h"
#include "app/testing/temp_dir.h"
#include "base/testing/test_runtime.h"
#include "bench/common/allocation_count.h"
#include "bench/common/ratio_main.h"

namespace {

namespace ac = app::controller;
namespace act = app::controller::testing;
namespace v1 = norla::v1;

constexpr int kMachines = 1000;
constexpr int kRequests = 200;

// A signed-in controller in project "p1" whose listing has been applied,
// driven by hand (no command loop) so each call is measured alone.
struct ListedController {
  base::testing::TestRuntime rt;
  app::testing::TempDir dir;
  std::shared_ptr<act::FakeAccountServices> account = std::make_shared<act::FakeAccountServices>();
  std::shared_ptr<std::size_t> sent = std::make_shared<std::size_t>(0);
  std::unique_ptr<ac::Controller> controller;
  ac::ControllerReceivers receivers;

  ListedController() {
    std::vector<v1::MachineResource> machines;
    for (int i = 1; i <= kMachines; ++i) machines.push_back(act::machine(i, "machine-" + std::to_string(i)));
    std::vector<v1::PrivilegeRequestResource> requests;
    for (int i = 1; i <= kRequests; ++i) requests.push_back(act::request(i, i));
    account->stored = true;
    account->checks.answer_with(desktop_service::AccountCheck(desktop_service::AccountUsable{{"a", "b@example.com", "B"}}));
    ac::ProjectRow project;
    project.id = "p1";
    project.name = "P";
    account->tokens.answer_with(project);
    account->prepare_project = [machines, requests](act::FakeProjectServices& p) {
      p.machines = [machines](std::int64_t page) {
        v1::MachineList l;
        // Pages of 100, as the service gives them.
        for (std::size_t i = static_cast<std::size_t>(page - 1) * 100; i < machines.size() && i < static_cast<std::size_t>(page) * 100; ++i) {
          l.items.push_back(machines[i]);
        }
        l.total_count = static_cast<std::int64_t>(machines.size());
        return ac::ApiResult<v1::MachineList>(l);
      };
      p.requests = [requests](std::int64_t page) {
        v1::PrivilegeRequestList l;
        for (std::size_t i = static_cast<std::size_t>(page - 1) * 100; i < requests.size() && i < static_cast<std::size_t>(page) * 100; ++i) {
          l.items.push_back(requests[i]);
        }
        l.total_count = static_cast<std::int64_t>(requests.size());
        return ac::ApiResult<v1::PrivilegeRequestList>(l);
      };
    };
    auto probe = std::make_shared<act::FakeSshAgentProbe>();
    probe->probes.answer_with(true);
    app::State state;
    state.path = dir / "state.json";
    state.project_id = "p1";
    auto sent_count = sent;
    auto [c, rx] = ac::Controller::create(
        rt.executor(),
        [sent_count](app::AppEvent) {
          ++*sent_count;
          return true;
        },
        dir.path(), app::Config::defaults(), std::move(state),
        ac::ControllerServices{account, std::make_shared<act::FakeSessionTasks>(),
                               std::make_shared<act::FakeUpdateService>(), probe, std::make_shared<act::FakeOpener>()});
    controller = std::move(c);
    receivers = std::move(rx);
    (void)rt.run(controller->start());
    // Apply the listing's reports as the command loop would.
    for (int round = 0; round < 100; ++round) {
      rt.run_until_idle();
      bool any = false;
      while (auto r = receivers.reports.try_recv()) {
        controller->handle_task_report(std::move(*r));
        any = true;
      }
      if (!any) break;
    }
    auto s = controller->snapshot();
    if (!s.machines || s.machines->size() != kMachines || s.island.size() != kRequests) {
      throw std::runtime_error("the listing was not applied");
    }
  }
};

ListedController& listed() {
  static ListedController c;
  return c;
}

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/snapshot"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations()));
}

void BM_PublishState(benchmark::State& state) {
  auto& c = listed();
  const auto before = bench::allocations();
  for (auto _ : state) c.controller->publish_state();
  count_allocations(state, before);
}
BENCHMARK(BM_PublishState);

void BM_ControllerStep(benchmark::State& state) {
  auto& c = listed();
  const auto before = bench::allocations();
  for (auto _ : state) {
    auto more = c.rt.run(c.controller->handle_command(ac::command::Dismiss{"no-such-request"}),
                         base::testing::TestRuntime::Time::frozen);
    benchmark::DoNotOptimize(more);
    c.controller->publish_state();  // the command loop's end of every step
  }
  count_allocations(state, before);
}
BENCHMARK(BM_ControllerStep);

// What any snapshot must do at the least: copy the machine table and the
// island queue.
void BM_CopyTables(benchmark::State& state) {
  auto snapshot = listed().controller->snapshot();
  const auto before = bench::allocations();
  for (auto _ : state) {
    std::vector<ac::MachineEntry> machines = *snapshot.machines;
    std::vector<ac::IslandEntry> island = snapshot.island;
    benchmark::DoNotOptimize(machines.data());
    benchmark::DoNotOptimize(island.data());
  }
  count_allocations(state, before);
}
BENCHMARK(BM_CopyTables);

}  // namespace

NORLA_BENCH_RATIO("BM_PublishState", "BM_CopyTables");
NORLA_BENCH_RATIO("BM_ControllerStep", "BM_CopyTables");
NORLA_BENCH_MAIN();
