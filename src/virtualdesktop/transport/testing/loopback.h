#pragma once

// An in-memory link between two connections in one process, with the fault
// switches tests need: lanes that refuse packets for a while, a link that
// fails, and synchronous or posted delivery.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/path.h"

namespace virtualdesktop::transport::testing {

enum class Delivery : std::uint8_t {
  synchronous,  // the receiving connection gets the packet inside the send
  posted,       // the packet arrives later, in order, in a turn posted to the executor
};

// One direction: packets offered on a lane are decoded and handed to the
// receiving connection as packets of the path's epoch. A data envelope's
// bytes are not copied on the way. Posted packets that queue up before
// their turn comes are delivered together in that one turn, as a link hands
// over what one read brought.
class LoopbackSink final : public LaneSink {
 public:
  LoopbackSink(base::Executor executor, std::weak_ptr<Connection> to, std::uint64_t epoch, Delivery delivery);

  base::Result<Offer, TransportError> queue_lane_packet(std::size_t lane, const base::Bytes& packet) override;
  // Carries the packet's parts as they are, as a link that gathers them would.
  base::Result<Offer, TransportError> queue_wire_packet(std::size_t lane, const WirePacket& packet) override;
  // A run under one lock, with at most one posted turn for it.
  base::Result<std::size_t, TransportError> queue_wire_packets(std::size_t lane, std::span<WirePacket> packets) override;

  // While blocked every lane answers full; unblocking wakes the path.
  void set_blocked(bool blocked);
  // While set every offer fails, as a closed peer connection does.
  void set_transport_error(bool failing) { failing_.store(failing); }
  void set_delivery(Delivery d) { delivery_.store(d); }
  // Sees every packet the link carries (for checks with another decoder).
  void set_observer(std::function<void(std::size_t lane, const base::Bytes& packet)> observer);
  void attach(std::weak_ptr<LanePath> path) { path_ = std::move(path); }

  std::uint64_t packets(std::size_t lane) const { return counts_[lane].load(); }
  std::uint64_t refused_full() const { return refused_full_.load(); }

 private:
  // Posted packets waiting for their turn, shared with the turn that
  // delivers them so that they outlive the sink.
  struct Pending {
    std::mutex mu;
    std::vector<std::pair<std::size_t, WirePacket>> packets;  // lane, packet; in the order offered
    std::vector<std::pair<std::size_t, WirePacket>> spare;    // the storage of the last batch, reused
    std::vector<Connection::ArrivedPacket> decoded;           // the same for the batch decoded
    bool scheduled = false;                                  // a turn to deliver them is posted
  };

  static void deliver(const std::weak_ptr<Connection>& to, std::uint64_t epoch, std::size_t lane,
                      WirePacket packet);
  // The turn: every packet queued when it starts, in order.
  static void deliver_pending(const std::shared_ptr<Pending>& pending, const std::weak_ptr<Connection>& to,
                              std::uint64_t epoch);

  base::Executor executor_;
  std::weak_ptr<Connection> to_;
  std::uint64_t epoch_;
  std::atomic<Delivery> delivery_;
  std::atomic<bool> blocked_{false};
  std::atomic<bool> failing_{false};
  std::weak_ptr<LanePath> path_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::mutex observer_mu_;
  std::atomic<bool> observed_{false};  // an observer is set
  std::function<void(std::size_t, const base::Bytes&)> observer_;
  std::array<std::atomic<std::uint64_t>, kLaneCount> counts_{};
  std::atomic<std::uint64_t> refused_full_{0};
};

struct LoopbackOptions {
  Delivery delivery = Delivery::posted;
  // What each side's greeting announces.
  PeerLimits limits{1024 * 1024, 64 * 1024, kMaxDatagramSize};
};

// A path of one epoch between connection `a` and connection `b`, installed
// on both.
class LoopbackLink {
 public:
  static base::Result<LoopbackLink, TransportError> connect(const base::Executor& executor,
                                                            const std::shared_ptr<Connection>& a,
                                                            const std::shared_ptr<Connection>& b, std::uint64_t epoch,
                                                            LoopbackOptions options = {});

  LoopbackSink& a_to_b() { return *a_to_b_; }
  LoopbackSink& b_to_a() { return *b_to_a_; }
  const std::shared_ptr<LanePath>& path_a() const { return path_a_; }
  const std::shared_ptr<LanePath>& path_b() const { return path_b_; }
  // Both directions.
  void set_blocked(bool blocked);
  void set_transport_error(bool failing);
  void set_observer(const std::function<void(std::size_t lane, const base::Bytes& packet)>& observer);

 private:
  std::shared_ptr<LoopbackSink> a_to_b_;
  std::shared_ptr<LoopbackSink> b_to_a_;
  std::shared_ptr<LanePath> path_a_;
  std::shared_ptr<LanePath> path_b_;
};

// What a connection's event queue brought, collected by `relay_events`.
struct RelayedEvents {
  base::Receiver<IncomingChannel> incoming;
  std::shared_ptr<std::optional<TransportError>> closed = std::make_shared<std::optional<TransportError>>();
  std::shared_ptr<std::atomic<std::size_t>> steps = std::make_shared<std::atomic<std::size_t>>(0);
};

// Reads `connection`'s events until they end: incoming channels are queued
// for the test, migration steps are carried to `peer` as the service would,
// and the close reason is kept. Returns what the test reads from.
RelayedEvents relay_events(const base::Executor& executor, base::Receiver<ConnectionEvent> events,
                           std::weak_ptr<Connection> peer);

// A connection of the session's channel types with a fresh instance id.
std::pair<std::shared_ptr<Connection>, base::Receiver<ConnectionEvent>> make_connection(
    const base::Executor& executor, std::uint8_t role, std::uint64_t connection_id = 7);

}  // namespace virtualdesktop::transport::testing
