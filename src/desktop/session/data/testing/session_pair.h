#pragma once

// Test-only: a client connection and a session connection joined by the
// in-memory link, and a driver that moves virtual time only once the
// blocking pool's work has settled.

#include <chrono>
#include <memory>
#include <optional>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session::data::testing {

struct SessionPair {
  base::testing::TestRuntime rt;
  std::shared_ptr<virtualdesktop::transport::Connection> client, agent;
  virtualdesktop::transport::testing::RelayedEvents client_events, agent_events;
  std::optional<virtualdesktop::transport::testing::LoopbackLink> link;

  SessionPair() {
    namespace tt = virtualdesktop::transport::testing;
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, virtualdesktop::transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, virtualdesktop::transport::kAnsweringRole);
    client = c;
    agent = a;
    client_events = tt::relay_events(ex, std::move(ce), agent);
    agent_events = tt::relay_events(ex, std::move(ae), client);
    link.emplace(*tt::LoopbackLink::connect(ex, client, agent, 1));
  }

  // Runs `t` to its end. Virtual time jumps to the next timer only when
  // nothing ran for a while in real time and the blocking pool has no job,
  // so a job completes before any deadline can pass, however long a loaded
  // machine takes to start its thread. A job that a test holds on purpose
  // stops time for two seconds at most.
  template <typename T>
  base::ValueOrUnit<T> run(base::Task<T> t) {
    auto h = rt.spawn(std::move(t));
    base::BlockingPool& pool = base::blocking_pool_of(rt.executor());
    auto quiet_since = std::chrono::steady_clock::now();
    while (!h.is_finished()) {
      if (rt.run_until_idle() > 0 || rt.context().run_one_for(std::chrono::milliseconds(20)) > 0) {
        quiet_since = std::chrono::steady_clock::now();
        continue;
      }
      if (h.is_finished()) break;
      if (pool.busy() > 0 && std::chrono::steady_clock::now() - quiet_since < std::chrono::seconds(2)) continue;
      if (auto next = rt.clock().next_deadline()) {
        rt.clock().set_now(*next);
        rt.clock().fire_due();
      }
    }
    auto joined = rt.run(h.join(), base::testing::TestRuntime::Time::frozen);
    return std::move(**joined);
  }
};

}  // namespace desktop::session::data::testing
