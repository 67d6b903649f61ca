// How long a join takes, from `join_participant` to a completed session
// handshake, against the stand-ins of the device service and the agent on
// loopback; split as the join reports it (RTC configuration fetched,
// creation answered, transport flowing). And what one lease renewal costs.
// The baseline of both is one bare HTTPS round trip to the same stand-in.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/version.h"
#include "bench/common/ratio_main.h"
#include "desktop/signin/oidc/provider_http.h"
#include "desktop/session/channels/service_channels.h"
#include "desktop/session/handshake/session_handshake.h"
#include "desktop/session/participant/participant.h"
#include "http/connector.h"
#include "testing/agent/agent.h"
#include "testing/service/device_service.h"

namespace {

using namespace std::chrono_literals;
namespace ds = desktop::session;
namespace peer = virtualdesktop::peer;

// Stands in for the identity provider that the login's OidcProvider requires. A form post here
// fails at once, so Setup has to supply tokens that need no refresh or exchange while the
// benchmarks run.
class NoProvider final : public desktop_signin::ProviderHttp {
 public:
  base::Task<base::Result<desktop_signin::ProviderResponse, std::string>> post_form(
      desktop_signin::ProviderRequest) override {
    co_return base::make_unexpected(std::string("no identity provider here"));
  }
};

// The split of the latest join, from its "joined" record.
class JoinedSink final : public base::log::Sink {
 public:
  void write(const base::log::Record& r) override {
    // Matched by exact message text, and below by field key and integer type. A field renamed or
    // logged as another type is skipped, and its old value stays in place.
    if (r.message != "joined") return;
    // The benchmark thread reads the three numbers under this same lock, while the record may be
    // written from a runtime worker.
    std::lock_guard lock(mu);
    for (const auto& f : r.fields) {
      const auto* v = std::get_if<std::int64_t>(&f.value);
      if (!v) continue;
      if (f.key == "configured_ms") configured = *v;
      if (f.key == "answered_ms") answered = *v;
      if (f.key == "flowing_ms") flowing = *v;
    }
  }
  std::mutex mu;
  std::int64_t configured = 0, answered = 0, flowing = 0;
};

struct Setup {
  // The stack and the runtime come first because the agent is created from both. The service then
  // needs the agent, and the HTTP client needs the service's CA certificate and later its URL. A
  // failed step throws, since no case can run without the whole chain.
  Setup() : runtime(base::Runtime::Options{.workers = 2}) {
    auto s = peer::NativeStack::start({.use_loopback = true});
    if (!s) throw std::runtime_error(s.error().text);
    stack = *s;
    norla::testing::agent::AgentOptions options;
    options.machine_key_seed.fill(7);
    agent = norla::testing::agent::Agent::create(runtime.executor(), stack, std::move(options));
    service = std::make_unique<norla_testing::DeviceService>(agent);
    session_id = service->add_session("machine-1");
    auto connector = http::build_http_client(runtime.executor(), {base::Bytes::copy_from(service->ca_pem())}, {},
                                             base::kUserAgent);
    if (!connector) throw std::runtime_error(connector.error().text());
    http = connector->http;
    // The login starts out signed in, with an access token good for 24 hours.
    auto login = std::make_shared<desktop_signin::Login>(
        desktop_signin::OidcProvider("https://id.test", "desktop", std::make_shared<NoProvider>()),
        account::v1::AccountClient(http, "https://account.test/"), std::nullopt,
        desktop_signin::SignInState{"refresh", "access", runtime.clock().now() + 24h});
    const auto far = runtime.clock().now() + 24h;
    // The key has to be the same project that NorlaApi gets below. Otherwise the cached token
    // would not be found, and NoProvider cannot issue another.
    login->scoped_tokens.entries.emplace(
        "project-1", desktop_signin::ScopedTokenCache::Entry{desktop_signin::ScopedToken{"scoped", {}, far}, far});
    api = ds::make_participant_api(desktop_service::NorlaApi(http, service->base_url(), login, "project-1"));
    // The "joined" record has to pass this filter; a stricter level could leave the split at zero.
    base::log::install(sink, base::log::Filter(base::log::Level::info));
  }
  // Logging is detached first, so that teardown no longer reaches the sink. The agent is stopped
  // and the service destroyed while the runtime still runs, and the remaining references are
  // dropped only after its shutdown, which gets a limit of 2 seconds.
  ~Setup() {
    base::log::uninstall();
    agent->stop();
    service.reset();
    runtime.shutdown(2s);
    http.reset();
    agent.reset();
    stack.reset();
  }

  // Made anew for each join, because join_participant consumes its request. The API, the stack and
  // the session are shared by all of them.
  ds::JoinRequest request() {
    return ds::JoinRequest{api,       ds::make_native_offer_maker(runtime.executor(), peer::NativePeerConnector(stack)),
                           session_id, "machine-1", virtualdesktop::transport::SessionChannelTypes::shared(),
                           agent->machine_key()};
  }

  std::shared_ptr<peer::NativeStack> stack;
  base::Runtime runtime;
  std::shared_ptr<norla::testing::agent::Agent> agent;
  std::unique_ptr<norla_testing::DeviceService> service;
  std::string session_id;
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<const ds::ParticipantApi> api;
  std::shared_ptr<JoinedSink> sink = std::make_shared<JoinedSink>();
};

// Built on the first call and kept until the program exits, so the cases share one agent, service
// and HTTP client, and building them falls outside the timed loops.
Setup& setup() {
  static Setup s;
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank over indexes 0 to n-1. With 20 samples, p50 gives 9.5 + 0.5 = 10,
  // the eleventh smallest, and p99 gives 18.81 + 0.5 = 19.31, cut to 19, the largest.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One join to a completed handshake (timed), then the leave (not timed).
struct JoinRun {
  bool ok = false;
  std::string error;
  // Stays 0 when the join itself fails, but is set even when the handshake fails, so `ok` has to
  // be checked first.
  double seconds = 0;
};

// `out` is a reference held across suspensions; the caller keeps it alive by blocking until the
// task ends.
base::Task<void> join_once(ds::JoinRequest request, JoinRun& out) {
  auto& clock = base::clock_of(co_await base::asio::this_coro::executor);
  const auto start = clock.now();
  auto joined = co_await ds::join_participant(std::move(request));
  if (!joined) {
    out.error = joined.error().text();
    co_return;
  }
  auto handshake = co_await ds::run_session_handshake_within(joined->connection, ds::seamless_channel_names());
  // Taken before the close and the leave, which keeps both out of the measured time.
  out.seconds = std::chrono::duration<double>(clock.now() - start).count();
  if (!handshake) {
    out.error = handshake.error().text();
  } else {
    out.ok = true;
    // Needs the channel that only a completed handshake returns.
    co_await ds::send_session_close(handshake->channel.sender());
  }
  // Also reached after a failed handshake, so that a joined participant does not stay behind in
  // the session.
  co_await ds::leave_participant(std::move(*joined));
}

void BM_JoinToHandshake(benchmark::State& state) {
  auto& s = setup();
  std::vector<double> total, configured, answered, flowing;
  for (auto _ : state) {
    JoinRun run;
    s.runtime.block_on(join_once(s.request(), run));
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    total.push_back(run.seconds * 1e3);
    // Joins run one after another, so the sink's latest record is taken as belonging to the join
    // that just ended.
    std::lock_guard lock(s.sink->mu);
    configured.push_back(static_cast<double>(s.sink->configured));
    answered.push_back(static_cast<double>(s.sink->answered));
    flowing.push_back(static_cast<double>(s.sink->flowing));
  }
  state.counters["total_ms_p50"] = percentile(total, 0.5);
  state.counters["total_ms_p99"] = percentile(total, 0.99);
  state.counters["configured_ms_p50"] = percentile(configured, 0.5);
  state.counters["configured_ms_p99"] = percentile(configured, 0.99);
  state.counters["answered_ms_p50"] = percentile(answered, 0.5);
  state.counters["answered_ms_p99"] = percentile(answered, 0.99);
  state.counters["flowing_ms_p50"] = percentile(flowing, 0.5);
  state.counters["flowing_ms_p99"] = percentile(flowing, 0.99);
}
// The count is fixed at 20, which makes each p99 above the slowest sample.
BENCHMARK(BM_JoinToHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// One renewal of a joined participant's lease, as the renewal task makes it.
void BM_LeaseRenewal(benchmark::State& state) {
  auto& s = setup();
  std::optional<ds::Participant> participant;
  std::string error;
  // The lambda captures nothing and takes all it needs as parameters, which live in the
  // coroutine's frame. The join runs before the loop and is not timed.
  s.runtime.block_on([](ds::JoinRequest r, std::optional<ds::Participant>& out, std::string& err) -> base::Task<void> {
    auto joined = co_await ds::join_participant(std::move(r));
    if (joined) {
      out.emplace(std::move(*joined));
    } else {
      err = joined.error().text();
    }
  }(s.request(), participant, error));
  if (!participant) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = false;
    s.runtime.block_on([](const ds::Participant& p, bool& ok) -> base::Task<void> {
      // Starts from an empty list, so that the loop below has something to append to and a renewal
      // without authorizations still carries a list.
      norla::v1::RenewParticipantRequest body{std::vector<norla::v1::SignedMessage>{}};
      for (auto& a : p.signaling->hand_over_authorization()) body.peer_authorizations->push_back({a.key_id, a.authorization, a.signature});
      ok = static_cast<bool>(co_await p.api->renew_participant(p.session_id, p.participant_id, std::move(body)));
    }(*participant, ok));
    if (!ok) {
      state.SkipWithError("the renewal failed");
      // Breaks instead of returning, so that the leave after the loop still runs.
      break;
    }
  }
  // The participant is moved into the coroutine, which leaves the session outside the timed loop.
  s.runtime.block_on([](ds::Participant p) -> base::Task<void> { co_await ds::leave_participant(std::move(p)); }(
      std::move(*participant)));
}
BENCHMARK(BM_LeaseRenewal)->Unit(benchmark::kMicrosecond);

// The baseline: one GET over the same client to the same stand-in.
void BM_BareHttpsRoundTrip(benchmark::State& state) {
  auto& s = setup();
  const std::string url = s.service->base_url() + "/api/v1/sessions/" + s.session_id + "/rtc-configuration";
  for (auto _ : state) {
    // Stays 0 when the request gets no answer, so the check for 200 below catches that as well as
    // an error status.
    int status = 0;
    // Goes through block_on just as the renewal does, so the cost of handing work to the runtime
    // is in both figures.
    s.runtime.block_on([](std::shared_ptr<http::HttpClient> c, std::string u, int& st) -> base::Task<void> {
      http::Request r;
      r.url = std::move(u);
      auto answer = co_await c->send(std::move(r));
      if (answer) st = answer->status;
    }(s.http, url, status));
    if (status != 200) {
      state.SkipWithError("the round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_BareHttpsRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

// The join's figure is the manual time, up to the completed handshake; the baseline's is its whole
// loop iteration.
NORLA_BENCH_RATIO("BM_JoinToHandshake", "BM_BareHttpsRoundTrip");
NORLA_BENCH_RATIO("BM_LeaseRenewal", "BM_BareHttpsRoundTrip");
NORLA_BENCH_MAIN();
