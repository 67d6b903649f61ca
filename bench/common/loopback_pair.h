#pragma once

// Two transport connections joined by the in-memory link on a runtime of two
// workers, and the bulk baseline of the data benchmarks: the same bytes in
// the same messages through the same channel type, received and dropped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/runtime.h"
#include "base/task.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace bench {

// Where the agent's side runs: on the client's runtime, or on a runtime of
// its own, as the other machine a real agent is (its sending then costs the
// client's threads nothing). A benchmark puts its measured run and its bulk
// baseline in the same place.
enum class AgentPlace { beside, apart };

struct LoopbackPair {
  static base::Runtime::Options two_workers() {
    base::Runtime::Options o;
    o.workers = 2;
    return o;
  }

  base::Runtime rt{two_workers()};
  std::unique_ptr<base::Runtime> agent_rt;  // apart only
  std::shared_ptr<virtualdesktop::transport::Connection> client, agent;
  virtualdesktop::transport::testing::RelayedEvents client_events, agent_events;
  std::optional<virtualdesktop::transport::testing::LoopbackLink> link;

  explicit LoopbackPair(AgentPlace place = AgentPlace::beside) {
    namespace transport = virtualdesktop::transport;
    namespace tt = virtualdesktop::transport::testing;
    auto ex = rt.executor();
    if (place == AgentPlace::apart) {
      base::Runtime::Options o;
      o.workers = 1;
      o.thread_name = "bench-agent";
      agent_rt = std::make_unique<base::Runtime>(std::move(o));
    }
    auto agent_ex = agent_rt ? agent_rt->executor() : ex;
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(agent_ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    client_events = tt::relay_events(ex, std::move(ce), agent);
    agent_events = tt::relay_events(agent_ex, std::move(ae), client);
    link = *tt::LoopbackLink::connect(ex, client, agent, 1);
  }
  ~LoopbackPair() {
    rt.shutdown(std::chrono::seconds(2));
    if (agent_rt) agent_rt->shutdown(std::chrono::seconds(2));
  }

  // Where the agent's own tasks run.
  base::Executor agent_executor() { return agent_rt ? agent_rt->executor() : rt.executor(); }
};

// `total` bytes as `piece` messages (each carrying `piece_bytes` of them)
// from the agent to the client on a channel of `type`, per iteration.
template <typename Message>
void run_bulk_channel(benchmark::State& state, std::string_view type, const Message& piece, std::size_t piece_bytes,
                      std::size_t total, AgentPlace place = AgentPlace::beside) {
  namespace transport = virtualdesktop::transport;
  LoopbackPair pair(place);
  bool ok = true;
  for (auto _ : state) {
    auto got = pair.rt.block_on([](LoopbackPair& p, std::string_view type, const Message& piece,
                                   std::size_t piece_bytes, std::size_t total) -> base::Task<bool> {
      auto mine = p.agent->open_channel(type);
      auto theirs = co_await p.client_events.incoming.recv();
      auto accepted = theirs->accept();
      auto ex = co_await base::asio::this_coro::executor;
      auto reader = base::spawn(ex, [](transport::Channel ch) -> base::Task<std::size_t> {
        std::size_t n = 0;
        for (;;) {
          auto m = co_await ch.receive_message();
          if (!m || !*m) co_return n;
          n += (*m)->size();
        }
      }(std::move(*accepted)));
      auto send = [](transport::Channel ch, const Message& piece, std::size_t piece_bytes,
                     std::size_t total) -> base::Task<bool> {
        for (std::size_t at = 0; at < total; at += piece_bytes) {
          if (!co_await transport::send_message(ch.sender(), piece)) co_return false;
        }
        ch.close(transport::ErrorCode::NoError);
        co_return true;
      };
      // An agent apart sends from its own runtime.
      auto sent = p.agent_rt ? co_await base::spawn(p.agent_executor(),
                                                    send(std::move(*mine), piece, piece_bytes, total)).join()
                             : base::Result<bool, base::TaskError>(co_await send(std::move(*mine), piece, piece_bytes, total));
      if (!sent || !*sent) co_return false;
      auto n = co_await reader.join();
      co_return n && *n > total;
    }(pair, type, piece, piece_bytes, total));
    ok = ok && got && *got;
  }
  if (!ok) state.SkipWithError("the transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace bench
