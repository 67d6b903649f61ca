#pragma once

// Test-only: a client connection and a session connection joined by the
// in-memory link, and a driver that moves virtual time only once the
// blocking pool's file work has settled.

#include <chrono>
#include <memory>
#include <optional>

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
  // nothing ran for a while in real time, so a write on the blocking pool
  // completes before any deadline can pass.
  template <typename T>
  base::ValueOrUnit<T> run(base::Task<T> t) {
    auto h = rt.spawn(std::move(t));
    while (!h.is_finished()) {
      if (rt.run_until_idle() > 0) continue;
      if (rt.context().run_one_for(std::chrono::milliseconds(20)) > 0) continue;
      if (h.is_finished()) break;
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
