#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/notify.h"
#include "base/queue.h"
#include "base/result.h"
#include "virtualdesktop/peer/lanes.h"
#include "virtualdesktop/peer/peer_connection_event.h"

namespace virtualdesktop::peer {

// The single failure of the handle's operations: the peer connection is
// closed, or the request could never be carried out on it (unknown or
// unopened lane, message too large).
struct NativeClosed {
  std::string_view display() const { return "the native peer connection is closed"; }
  friend bool operator==(NativeClosed, NativeClosed) { return true; }
};

// One message for a lane: a few bytes held in place, then `body`. A
// transport packet's head and the data it carries meet only in the stack's
// own buffer, instead of being joined in a buffer of their own first.
class LaneMessage {
 public:
  static constexpr std::size_t kMaxPrefix = 32;

  explicit LaneMessage(base::Bytes message) : body(std::move(message)) {}
  // `prefix` holds at most kMaxPrefix bytes.
  LaneMessage(std::span<const std::uint8_t> prefix, base::Bytes rest);

  std::span<const std::uint8_t> prefix() const { return {prefix_.data(), prefix_size_}; }
  std::size_t size() const { return prefix_size_ + body.size(); }
  // Writes the whole message, size() bytes, to `out`.
  void copy_to(std::uint8_t* out) const;

  base::Bytes body;

 private:
  std::uint8_t prefix_size_ = 0;
  std::array<std::uint8_t, kMaxPrefix> prefix_{};
};

// Received bytes that wait for the owner, over all lanes, before this side
// stops taking more. A peer within the transport's credit never comes near:
// its receive windows total at most 48 MiB.
inline constexpr std::uint64_t kMaxReceiveBacklog = 64u << 20;

// What the handle, the peer connection's task, its lane receivers and the
// stack's thread share: the lane send queues with their byte budgets, the
// lane-open flags, the closed flag and the owner's event queue. Usable from
// any thread.
class NativeSharedState {
 public:
  explicit NativeSharedState(base::Sender<PeerConnectionEvent> events);

  // Called with a lane when a message is queued on it while nobody is taking
  // from it, so that the stack's thread starts sending it: one call per idle
  // spell of the lane, however many messages follow. Set once, before any
  // lane opens; it runs on the queuing thread, outside the state's lock.
  void set_sender(std::function<void(std::size_t lane)> start_sending) { start_sending_ = std::move(start_sending); }

  // Queues one message on a lane: true when queued, false when its budget is
  // full (the overflow is recorded and later reported as a path wake).
  base::Result<bool, NativeClosed> queue(std::size_t lane, LaneMessage message);
  base::Result<bool, NativeClosed> queue(std::size_t lane, base::Bytes message) {
    return queue(lane, LaneMessage(std::move(message)));
  }

  struct Taken {
    std::vector<LaneMessage> messages;
    bool overflow = false;  // a send had been dropped since the last take
  };
  // Takes messages from the front of a lane's queue, at least one when any
  // waits, and no more than `max_bytes` beyond the first. Finding it empty
  // ends the lane's busy spell: the next message queued starts the sender.
  Taken take(std::size_t lane, std::size_t max_bytes);

  // A lane is usable between the moment its data channel opens and the
  // moment it closes; what still waits on a closed lane is dropped.
  void set_lane_open(std::size_t lane, bool open);
  bool lane_open(std::size_t lane) const;

  // The peer's announced SCTP max-message-size (0: no limit of its own);
  // messages above it are refused, since the stack would accept them and then
  // close the lane.
  void limit_message_size(std::uint64_t peer_limit);
  std::size_t max_message_size() const { return max_message_.load(std::memory_order_acquire); }

  std::uint64_t queued_bytes_of_lanes_0_to_12() const;
  std::uint64_t queued_bytes_of_realtime_lane() const;

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Sets the closed flag, wakes every closed waiter and each lane's sender,
  // and lets go of the owner's event queue so that it ends once drained.
  // True for the call that closed it.
  bool close();

  // Completes once the state is closed.
  base::Task<void> wait_closed();

  // Hands an event to the owner. Nothing is delivered once closed; when the
  // owner's queue is full a droppable event is lost, any other waits for
  // room or for the close. An owner that let go of its queue closes the state.
  base::Task<void> deliver(PeerConnectionEvent event, bool droppable = false);

  // Accounting of received messages that wait between the stack and the
  // owner, so that a peer cannot make this side hold without bound.
  enum class Admission { admit, drop, overrun };
  Admission admit_received(std::size_t lane, std::size_t bytes);
  void release_received(std::size_t lane, std::size_t bytes);

 private:
  mutable std::mutex mu_;
  std::array<std::deque<LaneMessage>, kLaneCount> lanes_;
  std::array<bool, kLaneCount> open_{};
  std::array<bool, kLaneCount> sending_{};  // a sender takes from the lane
  std::function<void(std::size_t)> start_sending_;
  std::uint64_t common_bytes_ = 0;
  std::uint64_t realtime_bytes_ = 0;
  bool overflow_ = false;
  base::Sender<PeerConnectionEvent> events_;  // empty once closed

  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> max_message_{kMaxLaneMessage};
  std::atomic<std::uint64_t> backlog_{0};
  std::atomic<std::uint64_t> realtime_backlog_{0};
  base::Notifier closed_notifier_;
};

}  // namespace virtualdesktop::peer
