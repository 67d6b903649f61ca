#pragma once

// Two transport connections joined by the in-memory link on a runtime of two
// workers, and the bulk baseline of the data benchmarks: the same bytes in
// the same messages through the same channel type, received and dropped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/runtime.h"
#include "base/task.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace bench {

struct LoopbackPair {
  static base::Runtime::Options two_workers() {
    base::Runtime::Options o;
    o.workers = 2;
    return o;
  }

  base::Runtime rt{two_workers()};
  std::shared_ptr<virtualdesktop::transport::Connection> client, agent;
  virtualdesktop::transport::testing::RelayedEvents client_events, agent_events;
  std::optional<virtualdesktop::transport::testing::LoopbackLink> link;

  LoopbackPair() {
    namespace transport = virtualdesktop::transport;
    namespace tt = virtualdesktop::transport::testing;
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    client_events = tt::relay_events(ex, std::move(ce), agent);
    agent_events = tt::relay_events(ex, std::move(ae), client);
    link = *tt::LoopbackLink::connect(ex, client, agent, 1);
  }
  ~LoopbackPair() { rt.shutdown(std::chrono::seconds(2)); }
};

// The parts of a pair of connections a benchmark body uses, whichever link
// joins them (LoopbackPair, PeerLinkPair).
struct PairView {
  base::Runtime& rt;
  std::shared_ptr<virtualdesktop::transport::Connection> client, agent;
  base::Receiver<virtualdesktop::transport::IncomingChannel>& client_incoming;
  base::Receiver<virtualdesktop::transport::IncomingChannel>& agent_incoming;
};

template <typename Pair>
PairView view_of(Pair& p) {
  return PairView{p.rt, p.client, p.agent, p.client_events.incoming, p.agent_events.incoming};
}

// Which way a bulk baseline carries its bytes.
enum class Toward : std::uint8_t { client, agent };

// `total` bytes as `piece` messages (each carrying `piece_bytes` of them) on
// a channel of `type`, opened by the sending side, received and dropped;
// per iteration.
template <typename Message>
void run_bulk_channel(benchmark::State& state, PairView pair, std::string_view type, const Message& piece,
                      std::size_t piece_bytes, std::size_t total, Toward toward = Toward::client) {
  namespace transport = virtualdesktop::transport;
  bool ok = true;
  for (auto _ : state) {
    auto got = pair.rt.block_on([](PairView p, std::string_view type, const Message& piece, std::size_t piece_bytes,
                                   std::size_t total, Toward toward) -> base::Task<bool> {
      const bool to_client = toward == Toward::client;
      auto mine = (to_client ? p.agent : p.client)->open_channel(type);
      if (!mine) co_return false;
      auto theirs = co_await (to_client ? p.client_incoming : p.agent_incoming).recv();
      if (!theirs) co_return false;
      auto accepted = theirs->accept();
      if (!accepted) co_return false;
      auto ex = co_await base::asio::this_coro::executor;
      auto reader = base::spawn(ex, [](transport::Channel ch) -> base::Task<std::size_t> {
        std::size_t n = 0;
        for (;;) {
          auto m = co_await ch.receive_message();
          if (!m || !*m) co_return n;
          n += (*m)->size();
        }
      }(std::move(*accepted)));
      for (std::size_t at = 0; at < total; at += piece_bytes) {
        if (!co_await transport::send_message(mine->sender(), piece)) co_return false;
      }
      mine->close(transport::ErrorCode::NoError);
      auto n = co_await reader.join();
      co_return n && *n > total;
    }(pair, type, piece, piece_bytes, total, toward));
    ok = ok && got && *got;
  }
  if (!ok) state.SkipWithError("the transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// The same from the agent to the client over a LoopbackPair of its own.
template <typename Message>
void run_bulk_channel(benchmark::State& state, std::string_view type, const Message& piece, std::size_t piece_bytes,
                      std::size_t total) {
  LoopbackPair pair;
  run_bulk_channel(state, view_of(pair), type, piece, piece_bytes, total);
}

}  // namespace bench
