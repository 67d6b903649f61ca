// The connection's background tasks: one sender per lane, the receipt task,
// and the timers that judge path changes.

#include <boost/asio/post.hpp>

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::transport {

namespace {

// Items already queued on a lane are taken until a run holds this many
// packets, all under one lock of the connection, and the run goes to the path
// in one hand-over. A task sends at most kRunsPerTurn runs of what is already
// queued before it waits its turn behind the other ready tasks, so that a
// busy lane does not hold up the others, while a burst costs few wake-ups.
constexpr std::size_t kLaneRun = 16;
constexpr std::size_t kRunsPerTurn = 4;

}  // namespace

void Connection::encode_lane_item_locked(LanePacket& item, std::vector<WirePacket>& out) {
  tv1::Packet packet;
  tv1::Envelope* envelope = nullptr;  // encoded as it is, without a Packet around it
  const DataRun* run = nullptr;
  std::uint64_t epoch = 0;
  if (auto* e = std::get_if<LanePacket::Envelope>(&item.item)) {
    epoch = e->epoch;
    envelope = &e->envelope;
  } else if (auto* r = std::get_if<LanePacket::Run>(&item.item)) {
    epoch = r->epoch;
    run = &r->run;
  } else if (auto* c = std::get_if<LanePacket::Checkpoint>(&item.item)) {
    epoch = c->epoch;
    packet.set_checkpoint(std::move(c->checkpoint));
  } else {
    auto& d = std::get<LanePacket::Datagram>(item.item);
    // Stale realtime data only congests the link: older than 250 ms is dropped.
    const auto age = clock_->now() - d.queued_at;
    if (age > kDatagramLifetime) return;
    epoch = d.epoch;
    tv1::Datagram datagram;
    datagram.channel_id = d.channel_id;
    datagram.data = std::move(d.data);
    packet.set_datagram(std::move(datagram));
  }
  // Only the path of the item's epoch carries it, and only while the
  // connection is steady; continuity re-sends what matters.
  const Continuity& c = state_.continuity;
  const auto& current = state_.path;
  if (!current || current->epoch() != epoch || c.path_lost() || !c.steady() || c.epoch() != epoch) return;
  PacketArena& arena = state_.packet_arena;
  if (run) {
    encode_data_run(*run, arena, out);
  } else if (envelope) {
    out.push_back(encode_envelope_packet(*envelope, arena));
  } else {
    out.push_back(encode_wire_packet(packet, arena));
    if (auto* receipt = packet.checkpoint()) state_.continuity.recycle_receipt(std::move(*receipt));
  }
}

bool Connection::still_sending_on(const Path& path) const {
  std::lock_guard lock(mu_);
  const Continuity& c = state_.continuity;
  return !state_.closed && state_.path.get() == &path && !c.path_lost() && c.steady();
}

base::Task<void> Connection::run_lane_task(std::weak_ptr<Connection> weak, std::size_t lane,
                                           base::Receiver<LanePacket> queue) {
  std::vector<WirePacket> run;
  run.reserve(2 * kLaneRun);
  for (;;) {
    std::optional<LanePacket> item = co_await queue.recv();
    if (!item) co_return;
    // Kept through a turn, let go before the wait for more: an idle task
    // holds neither.
    std::shared_ptr<Connection> conn = weak.lock();
    if (!conn) co_return;  // the queue closes with this task, dropping what is left
    for (std::size_t runs = 0;;) {
      std::shared_ptr<Path> path;
      {
        std::lock_guard lock(conn->mu_);
        if (conn->state_.closed) co_return;
        // Every packet of the run is for the path current now (the others are dropped).
        path = conn->state_.path;
        conn->encode_lane_item_locked(*item, run);
        for (std::size_t taken = 1; taken < kLaneRun && run.size() < kLaneRun; ++taken) {
          auto queued = queue.try_recv();
          if (!queued) break;
          conn->encode_lane_item_locked(*queued, run);
        }
      }
      item.reset();
      // An empty run had nothing for the current path (or there is none).
      if (!run.empty() && lane == kRealtimeLane) {
        for (auto& packet : run) path->send_realtime(std::move(packet));
      } else if (!run.empty()) {
        auto taken = path->offer_run(lane, run);
        if (!taken) {
          conn->path_lost(path->epoch());
        } else if (*taken < run.size()) {
          co_await send_rest(*conn, *path, lane, run, *taken);
        }
      }
      run.clear();
      if (++runs >= kRunsPerTurn) break;
      auto next = queue.try_recv();
      if (!next) break;
      item.emplace(std::move(*next));
    }
  }
}

base::Task<void> Connection::send_rest(Connection& conn, Path& path, std::size_t lane, std::vector<WirePacket>& run,
                                       std::size_t at) {
  while (at < run.size()) {
    // The lane is full: the next packet waits for room. The path may have
    // gone, or a migration begun, meanwhile: the rest of the run is then not
    // sent; continuity re-sends it.
    auto done = co_await path.send(lane, std::move(run[at]));
    if (!done) {
      conn.path_lost(path.epoch());
      co_return;
    }
    if (!conn.still_sending_on(path)) co_return;
    auto taken = path.offer_run(lane, std::span<WirePacket>(run).subspan(at + 1));
    if (!taken) {
      conn.path_lost(path.epoch());
      co_return;
    }
    at += 1 + *taken;
  }
}

base::Task<void> Connection::run_checkpoint_task(std::weak_ptr<Connection> weak, base::Notifier notifier) {
  for (;;) {
    if (weak.expired()) co_return;
    co_await notifier.notified();
    // Let the rest of a burst of packets in before building one receipt for all.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    auto conn = weak.lock();
    if (!conn) co_return;
    std::lock_guard lock(conn->mu_);
    if (conn->state_.closed) co_return;
    Continuity& c = conn->state_.continuity;
    const std::uint64_t epoch = c.epoch();
    conn->state_.receipt_signalled = false;
    if (auto receipt = c.take_receipt()) {
      conn->push_lane_locked(kCheckpointLane, LanePacket{LanePacket::Checkpoint{std::move(*receipt), epoch}});
    }
  }
}

base::Task<void> Connection::run_path_timer(std::weak_ptr<Connection> weak, std::string_view reason,
                                            std::uint64_t counter) {
  co_await base::sleep(kPathChangeTimeout);
  auto conn = weak.lock();
  if (!conn) co_return;
  bool unsettled;
  {
    std::lock_guard lock(conn->mu_);
    const Continuity& c = conn->state_.continuity;
    unsettled = conn->state_.path_counter == counter && (c.path_lost() || !c.steady());
  }
  if (unsettled) conn->close(TransportError::protocol_violation(reason));
}

void Connection::start_path_timer(std::string_view reason, std::uint64_t counter) {
  base::spawn_detached(executor_, run_path_timer(weak_from_this(), reason, counter));
}

}  // namespace virtualdesktop::transport
