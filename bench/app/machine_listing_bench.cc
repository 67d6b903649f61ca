// Listing 10,000 machines from the device service stand-in on loopback HTTPS
// the way the controller does (pages of 100, each decoded and appended),
// against the bare HTTP round trips of the same pages with their bodies
// left undecoded.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/controller/lists.h"
#include "app/controller/testing/resources.h"
#include "base/testing/test_runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "http/testing/loopback_client.h"
#include "norla/v1/client.h"
#include "rest/service_result.h"
#include "testing/service/device_service.h"
#include "testing/service/scripted_agent.h"

namespace {

namespace ac = app::controller;
namespace v1 = norla::v1;
using base::testing::TestRuntime;

constexpr const char* kToken = "project-token";

// Only the listing is called here.
class ListingServices final : public ac::ProjectServices {
 public:
  // The base takes the client by value, so whatever it needs, such as its bearer token, must be
  // set before it is handed over.
  explicit ListingServices(v1::NorlaClient client) : client_(std::move(client)) {}
  const std::string& project_id() const override { return id_; }
  const desktop_service::NorlaApi* api() const override { return nullptr; }
  // Asks for one page and passes a failure on as a NorlaApiError. The page number and size go
  // through unchanged, so the paging itself is left to ac::list_all_machines.
  base::Task<ac::ApiResult<v1::MachineList>> list_machines(std::int64_t page, std::int64_t page_size) const override {
    v1::MachineListQuery q;
    q.page = page;
    q.page_size = page_size;
    auto listed = rest::into_service_result(co_await client_.list_machines(q), "bench");
    if (!listed) co_return base::make_unexpected(ac::NorlaApiError(std::move(listed.error())));
    co_return std::move(*listed);
  }
  // Without a co_await or co_return this is a plain function, not a coroutine: it throws at the
  // call itself and no task is made.
  base::Task<ac::ApiResult<v1::PrivilegeRequestList>> list_pending_requests(std::int64_t,
                                                                           std::int64_t) const override {
    throw std::logic_error("not listed here");
  }
  base::Task<ac::ApiResult<void>> decide(std::string, bool) const override { throw std::logic_error("not here"); }
  base::Task<ac::ApiResult<void>> close_session(std::string) const override { throw std::logic_error("not here"); }

 private:
  std::string id_ = "p1";
  v1::NorlaClient client_;
};

// What both benchmarks run against: a filled service and a client for it. The members are
// destroyed in reverse, so rt, whose executor the HTTP client was given, must stay declared first
// and go last.
struct Listing {
  Listing() {
    norla_testing::DeviceServiceOptions options;
    options.bearer_token = std::string(kToken);
    service = std::make_unique<norla_testing::DeviceService>(std::make_shared<norla_testing::ScriptedAgent>(), options);
    for (std::size_t i = 1; i <= machines; ++i) {
      service->add_machine(ac::testing::machine(static_cast<int>(i), "machine-" + std::to_string(i)));
    }
    http = http::testing::loopback_client(rt.executor(), service->ca_pem(), "norla.service.test");
    v1::NorlaClient client(http, service->host_url());
    // The same token the service was given above. It is set before the client is copied into
    // ListingServices, as a later change here would not reach that copy.
    client.bearer_token = std::string(kToken);
    services = std::make_shared<ListingServices>(client);
  }

  TestRuntime rt;
  // 10,000 with NORLA_BENCH_FULL set, else 1,000. Member initializers run before the constructor's
  // body, so its loop can use the value.
  std::size_t machines = bench::bench_size(10000, 1000);
  std::unique_ptr<norla_testing::DeviceService> service;
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<ListingServices> services;
};

Listing& listing() {
  // Built at the first call and shared after that: the library may call a benchmark function
  // several times to settle its iteration count, and the machines are added just once, outside the
  // timed loops.
  static Listing l;
  return l;
}

void BM_ListAllMachines(benchmark::State& state) {
  auto& l = listing();
  for (auto _ : state) {
    auto listed = l.rt.run(ac::list_all_machines(*l.services), TestRuntime::Time::frozen);
    // Three checks: the run itself, the API result inside it, then the count, so a listing that
    // ends early fails instead of looking fast.
    if (!listed || !*listed || (*listed)->size() != l.machines) {
      state.SkipWithError("the listing failed");
      return;
    }
  }
  state.counters["machines"] = static_cast<double>(l.machines);
}
// Wall time, as a listing also waits for its answers and CPU time would leave that out.
BENCHMARK(BM_ListAllMachines)->UseRealTime();

// The same pages as bare requests: the HTTP exchanges a listing cannot do
// without.
void BM_BareRoundTrips(benchmark::State& state) {
  auto& l = listing();
  // Rounded up so that a part-filled last page counts: 10,000 machines give 100 pages, 1,050 would
  // give 11.
  const std::size_t pages = (l.machines + 99) / 100;
  for (auto _ : state) {
    // The coroutine reaches its captures through the closure, so the closure is a named local that
    // outlives the run below.
    auto fetch = [&]() -> base::Task<bool> {
      for (std::size_t page = 1; page <= pages; ++page) {
        http::Request r;
        r.url = l.service->host_url() + "/api/v1/machines?page=" + std::to_string(page) + "&page_size=100";
        r.headers.add("authorization", std::string("Bearer ") + kToken);
        // One page is awaited before the next is asked for, and only the status is looked at.
        auto answer = co_await l.http->send(std::move(r));
        if (!answer || answer->status != 200) co_return false;
      }
      co_return true;
    };
    auto ok = l.rt.run(fetch(), TestRuntime::Time::frozen);
    if (!ok || !*ok) {
      state.SkipWithError("a page failed");
      return;
    }
  }
}
BENCHMARK(BM_BareRoundTrips)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_ListAllMachines", "BM_BareRoundTrips");
NORLA_BENCH_MAIN();
