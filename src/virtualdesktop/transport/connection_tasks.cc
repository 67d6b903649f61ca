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
// packets, all under one lock of the connection; then the lane task waits its
// turn behind the other ready tasks, so that a busy lane does not hold up the
// others.
constexpr std::size_t kLaneRun = 16;

}  // namespace

void Connection::encode_lane_item_locked(LanePacket& item, std::vector<WirePacket>& out) {
  tv1::Packet packet;
  tv1::Envelope* envelope = nullptr;  // encoded as it is, without a Packet around it
  std::vector<tv1::Envelope>* envelopes = nullptr;
  std::uint64_t epoch = 0;
  if (auto* e = std::get_if<LanePacket::Envelope>(&item.item)) {
    epoch = e->epoch;
    envelope = &e->envelope;
  } else if (auto* r = std::get_if<LanePacket::Envelopes>(&item.item)) {
    epoch = r->epoch;
    envelopes = &r->envelopes;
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
  if (envelopes) {
    for (auto& e : *envelopes) out.push_back(encode_envelope_packet(e, arena));
  } else if (envelope) {
    out.push_back(encode_envelope_packet(*envelope, arena));
  } else {
    out.push_back(encode_wire_packet(packet, arena));
  }
}

bool Connection::still_sending_on(const std::shared_ptr<Path>& path) const {
  std::lock_guard lock(mu_);
  const Continuity& c = state_.continuity;
  return !state_.closed && state_.path == path && !c.path_lost() && c.steady();
}

base::Task<void> Connection::run_lane_task(std::weak_ptr<Connection> weak, std::size_t lane,
                                           base::Receiver<LanePacket> queue) {
  std::vector<WirePacket> run;
  run.reserve(2 * kLaneRun);
  for (;;) {
    std::optional<LanePacket> item = co_await queue.recv();
    if (!item) co_return;
    // Kept through a run, let go before the wait for more: an idle task
    // holds neither.
    std::shared_ptr<Connection> conn = weak.lock();
    if (!conn) co_return;  // the queue closes with this task, dropping what is left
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
    for (auto& packet : run) {
      WirePacket bytes = std::move(packet);
      if (lane == kRealtimeLane) {
        path->send_realtime(std::move(bytes));
        continue;
      }
      auto done = path->offer(lane, bytes);
      if (!done) {
        done = co_await path->send(lane, std::move(bytes));
        // The path may have gone, or a migration begun, while the lane was
        // full: the rest of the run is then not sent; continuity re-sends it.
        if (*done && !conn->still_sending_on(path)) break;
      }
      if (!*done) {
        conn->path_lost(path->epoch());
        break;
      }
    }
    run.clear();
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
