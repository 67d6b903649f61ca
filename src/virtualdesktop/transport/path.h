#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/async.h"
#include "base/bytes.h"
#include "base/notify.h"
#include "base/result.h"
#include "virtualdesktop/transport/errors.h"
#include "virtualdesktop/transport/wire_packet.h"

namespace virtualdesktop::transport {

// The link a connection currently sends on: one greeted peer connection with
// its 14 lanes, made for one epoch. The connection's lane tasks hand it the
// encoded transport packets of a lane in runs, in order.
class Path {
 public:
  virtual ~Path() = default;

  virtual std::uint64_t epoch() const = 0;
  // Hands the lane as many packets from the front of `packets` as it has
  // room for now, without waiting, moving them out: how many it took (the
  // rest wait for room), or the failure of the link (which the connection
  // takes as the loss of this path). The lane tasks try this first, so that
  // packets that find room cost no suspended send, and a run costs one
  // hand-over instead of one per packet.
  virtual base::Result<std::size_t, TransportError> offer_run(std::size_t lane, std::span<WirePacket> packets) = 0;
  // Hands one packet to the lane, waiting while the lane is full; fails when
  // the link cannot carry it any more.
  virtual base::Task<base::Result<void, TransportError>> send(std::size_t lane, WirePacket packet) = 0;
  // Hands one packet to the realtime lane without waiting; nothing is reported.
  virtual void send_realtime(WirePacket packet) = 0;
};

// Where a LanePath puts its packets: the lanes of a native peer connection,
// or an in-memory stand-in in tests.
class LaneSink {
 public:
  enum class Offer : std::uint8_t { queued, full };

  virtual ~LaneSink() = default;
  // Takes the packet (queued), refuses it for now (full: offer it again after
  // the next wake-up of the path), or fails for good.
  virtual base::Result<Offer, TransportError> queue_lane_packet(std::size_t lane, const base::Bytes& packet) = 0;
  // The same for a packet in its two parts. A sink that can carry the parts
  // as they are overrides this; by default they go as one buffer.
  virtual base::Result<Offer, TransportError> queue_wire_packet(std::size_t lane, const WirePacket& packet) {
    return queue_lane_packet(lane, packet.flatten());
  }
  // Takes packets from the front of `packets`, in order, until the lane is
  // full: how many it took (those may be moved from). A sink that can take a
  // run at once (one lock, one wake-up of its sender) overrides this; by
  // default each packet is queued on its own.
  virtual base::Result<std::size_t, TransportError> queue_wire_packets(std::size_t lane,
                                                                       std::span<WirePacket> packets) {
    std::size_t taken = 0;
    for (const WirePacket& packet : packets) {
      auto offer = queue_wire_packet(lane, packet);
      if (!offer) return base::make_unexpected(std::move(offer.error()));
      if (*offer == Offer::full) break;
      ++taken;
    }
    return taken;
  }
};

// A path over a LaneSink: full lanes are offered again after each wake-up,
// and nothing is offered while the lease of the peer connection has lapsed.
class LanePath final : public Path {
 public:
  LanePath(std::shared_ptr<LaneSink> sink, std::uint64_t epoch) : sink_(std::move(sink)), epoch_(epoch) {}

  std::uint64_t epoch() const override { return epoch_; }
  base::Result<std::size_t, TransportError> offer_run(std::size_t lane, std::span<WirePacket> packets) override;
  base::Task<base::Result<void, TransportError>> send(std::size_t lane, WirePacket packet) override;
  void send_realtime(WirePacket packet) override;

  // A lane has room again, or a renewal ended a lapse: every waiting send
  // offers its packet again.
  void wake() { wake_.notify_all(); }
  void set_lease_lapsed() { lapsed_.store(true); }
  // Clears the lapse (a renewal was accepted) and wakes the waiting sends;
  // true when the lease had lapsed.
  bool clear_lease_lapsed() {
    bool was = lapsed_.exchange(false);
    wake();
    return was;
  }
  bool lease_lapsed() const { return lapsed_.load(); }

 private:
  std::shared_ptr<LaneSink> sink_;
  std::uint64_t epoch_;
  base::Notifier wake_;
  std::atomic<bool> lapsed_{false};
};

}  // namespace virtualdesktop::transport
