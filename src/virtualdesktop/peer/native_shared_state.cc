/*
 * Keeps the send and receive accounting that several threads share for one peer connection.
 * Outgoing messages are charged to a byte budget as they enter a lane's queue and refunded as a
 * taker removes them; a per-lane busy flag decides when the sender must be started again. Events
 * go the other way, through a bounded queue to the owner. One mutex guards the queues, send totals
 * and event sender, while the closed flag, size limit and receive counters are atomics. Closing is
 * final and releases deliveries still waiting for room.
 */
#include "virtualdesktop/peer/native_shared_state.h"

#include <algorithm>
#include <cstring>

#include "base/race.h"

namespace virtualdesktop::peer {

std::string format_offer_error(std::string_view stack_error) {
  return std::string(failure::kMakeOffer) + std::string(stack_error);
}

NativeSharedState::NativeSharedState(base::Sender<PeerConnectionEvent> events)
    : events_(std::move(events)) {}

LaneMessage::LaneMessage(std::span<const std::uint8_t> prefix, base::Bytes rest) : body(std::move(rest)) {
  // A longer prefix is cut to 32 bytes, so the copy below stays inside the array.
  prefix_size_ = static_cast<std::uint8_t>(std::min(prefix.size(), kMaxPrefix));
  if (prefix_size_ != 0) std::memcpy(prefix_.data(), prefix.data(), prefix_size_);
}

void LaneMessage::copy_to(std::uint8_t* out) const {
  // Empty parts are skipped because memcpy must not be given a null pointer, even for zero bytes.
  if (prefix_size_ != 0) std::memcpy(out, prefix_.data(), prefix_size_);
  if (!body.empty()) std::memcpy(out + prefix_size_, body.data(), body.size());
}

base::Result<bool, NativeClosed> NativeSharedState::queue(std::size_t lane, LaneMessage message) {
  if (lane >= kLaneCount || message.size() > max_message_size()) {
    return base::make_unexpected(NativeClosed{});
  }
  if (closed()) return base::make_unexpected(NativeClosed{});
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (!open_[lane]) return base::make_unexpected(NativeClosed{});
    std::uint64_t n = message.size();
    if (lane == kRealtimeLane) {
      if (realtime_bytes_ + n > kRealtimeLaneBudget) {
        overflow_ = true;
        return false;
      }
      realtime_bytes_ += n;
    } else {
      // Both ceilings apply to the same total, so bulk data fills up first: with 905,000 bytes
      // waiting, 16,000 more are refused on lane 4 but accepted on lane 0.
      std::uint64_t ceiling = lane <= kMetadataLane ? kControlLaneCeiling : kDataLaneCeiling;
      if (common_bytes_ + n > ceiling) {
        overflow_ = true;
        return false;
      }
      common_bytes_ += n;
    }
    lanes_[lane].push_back(std::move(message));
    // Read and set under one lock, so of several threads queuing on an idle lane just one starts
    // the sender.
    start = !sending_[lane];
    sending_[lane] = true;
  }
  // The lock is released by now, so the callback may itself call `take`.
  if (start && start_sending_) start_sending_(lane);
  return true;
}

NativeSharedState::Taken NativeSharedState::take(std::size_t lane, std::size_t max_bytes) {
  Taken out;
  std::lock_guard lock(mu_);
  auto& q = lanes_[lane];
  std::size_t bytes = 0;
  // The first message passes whatever its size, or one above `max_bytes` would block the lane for
  // good. With 16,384-byte messages and a limit of 40,000, two are taken (32,768).
  while (!q.empty() && (out.messages.empty() || bytes + q.front().size() <= max_bytes)) {
    std::uint64_t n = q.front().size();
    bytes += n;
    (lane == kRealtimeLane ? realtime_bytes_ : common_bytes_) -= n;
    out.messages.push_back(std::move(q.front()));
    q.pop_front();
  }
  if (!out.messages.empty()) {
    // The flag covers all lanes and is cleared only by a take that returns messages, so an empty
    // take cannot swallow the report.
    out.overflow = overflow_;
    overflow_ = false;
  } else {
    // A taker must go on until it gets nothing; if it stops earlier, the lane stays marked busy
    // and later messages start no sender.
    sending_[lane] = false;
  }
  return out;
}

void NativeSharedState::set_lane_open(std::size_t lane, bool open) {
  // Declared outside the locked block, so the dropped messages are destroyed after the mutex is
  // released.
  std::deque<LaneMessage> dropped;
  {
    std::lock_guard lock(mu_);
    open_[lane] = open;
    if (!open) {
      // Nothing will send these any more; their bytes must not hold the
      // budget that the other lanes share.
      dropped.swap(lanes_[lane]);
      for (const auto& m : dropped) (lane == kRealtimeLane ? realtime_bytes_ : common_bytes_) -= m.size();
    }
  }
}

bool NativeSharedState::lane_open(std::size_t lane) const {
  std::lock_guard lock(mu_);
  return lane < kLaneCount && open_[lane];
}

void NativeSharedState::limit_message_size(std::uint64_t peer_limit) {
  std::size_t limit = kMaxLaneMessage;
  if (peer_limit != 0 && peer_limit < limit) limit = static_cast<std::size_t>(peer_limit);
  max_message_.store(limit, std::memory_order_release);
}

std::uint64_t NativeSharedState::queued_bytes_of_lanes_0_to_12() const {
  std::lock_guard lock(mu_);
  return common_bytes_;
}

std::uint64_t NativeSharedState::queued_bytes_of_realtime_lane() const {
  std::lock_guard lock(mu_);
  return realtime_bytes_;
}

bool NativeSharedState::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  base::Sender<PeerConnectionEvent> events;
  {
    std::lock_guard lock(mu_);
    events = std::move(events_);
  }
  closed_notifier_.notify_all();
  return true;
}

base::Task<void> NativeSharedState::wait_closed() {
  // Registered before the flag is read: a close between the two would otherwise go unnoticed and
  // the wait would never end.
  auto waiter = closed_notifier_.register_waiter();
  if (closed()) co_return;
  co_await waiter.wait();
}

base::Task<void> NativeSharedState::deliver(PeerConnectionEvent event, bool droppable) {
  base::Sender<PeerConnectionEvent> tx;
  {
    std::lock_guard lock(mu_);
    if (closed() || !events_) co_return;
    // A copy lets the send below run without the lock.
    tx = events_;
  }
  auto sent = tx.try_send(std::move(event));
  if (sent) co_return;
  if (sent.error().kind == base::TrySendError<PeerConnectionEvent>::Kind::closed) {
    close();
    co_return;
  }
  if (droppable) co_return;
  auto send = [](base::Sender<PeerConnectionEvent> tx, PeerConnectionEvent ev) -> base::Task<bool> {
    auto r = co_await tx.send(std::move(ev));
    co_return r.has_value();
  };
  auto won = co_await base::race(send(std::move(tx), std::move(sent.error().value)), wait_closed());
  // Index 0 means the send finished before the close; false there means the owner's receiver is
  // gone.
  if (won.index() == 0 && !std::get<0>(won)) close();
}

NativeSharedState::Admission NativeSharedState::admit_received(std::size_t lane,
                                                              std::size_t bytes) {
  if (lane == kRealtimeLane) {
    // Realtime messages are worth nothing late: past one budget's worth
    // waiting they are dropped, as the stack would drop them on the wire.
    if (realtime_backlog_.fetch_add(bytes, std::memory_order_acq_rel) + bytes >
        kRealtimeLaneBudget) {
      realtime_backlog_.fetch_sub(bytes, std::memory_order_acq_rel);
      return Admission::drop;
    }
    return Admission::admit;
  }
  // Adding before comparing keeps two threads from both taking the last room; a refused call takes
  // its bytes back.
  if (backlog_.fetch_add(bytes, std::memory_order_acq_rel) + bytes > kMaxReceiveBacklog) {
    backlog_.fetch_sub(bytes, std::memory_order_acq_rel);
    return Admission::overrun;
  }
  return Admission::admit;
}

// Call once per admitted message with the same lane and size; releasing more than was admitted
// would wrap the unsigned counter.
void NativeSharedState::release_received(std::size_t lane, std::size_t bytes) {
  (lane == kRealtimeLane ? realtime_backlog_ : backlog_).fetch_sub(bytes, std::memory_order_acq_rel);
}

}  // namespace virtualdesktop::peer
