/*
 * Joins two connections inside one process, with a sink for each direction in place of a native
 * peer connection. A packet goes from the sending connection's LanePath into its sink, which hands
 * it over within the call or queues it for a posted turn; there it is decoded and given to the
 * receiving connection under the link's epoch. Migration steps do not use the lanes: they come out
 * as connection events, and a relay applies them to the other side. Blocking, failure and
 * observation can be switched on a running link.
 */
#include "virtualdesktop/transport/testing/loopback.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <random>

#include "base/task.h"

namespace virtualdesktop::transport::testing {

// The receiver is held weakly, so a link does not keep it alive; packets for a connection that is
// gone are dropped.
LoopbackSink::LoopbackSink(base::Executor executor, std::weak_ptr<Connection> to, std::uint64_t epoch,
                           Delivery delivery)
    : executor_(std::move(executor)), to_(std::move(to)), epoch_(epoch), delivery_(delivery) {}

void LoopbackSink::set_blocked(bool blocked) {
  // Stored before the wake-up, so that a woken send finds the lane open. The other way round it
  // could be refused again and go back to waiting with no further wake-up to come.
  blocked_.store(blocked);
  if (!blocked) {
    if (auto p = path_.lock()) p->wake();
  }
}

void LoopbackSink::set_observer(std::function<void(std::size_t, const base::Bytes&)> observer) {
  std::lock_guard lock(observer_mu_);
  // Lets queue_wire_packets skip the mutex while nobody observes. It tests observer_ again under
  // the lock, since the observer may change between the two reads.
  observed_.store(static_cast<bool>(observer));
  observer_ = std::move(observer);
}

base::Result<LaneSink::Offer, TransportError> LoopbackSink::queue_lane_packet(std::size_t lane,
                                                                             const base::Bytes& packet) {
  // The inherited queue_wire_packet calls this function, so the override below is what keeps the
  // two from calling each other without end.
  return queue_wire_packet(lane, WirePacket{packet, {}});
}

base::Result<LaneSink::Offer, TransportError> LoopbackSink::queue_wire_packet(std::size_t lane,
                                                                             const WirePacket& packet) {
  // queue_wire_packets moves packets out of its span, and this one is const, so a copy is offered.
  WirePacket copy = packet;
  auto taken = queue_wire_packets(lane, std::span<WirePacket>(&copy, 1));
  if (!taken) return base::make_unexpected(std::move(taken.error()));
  return *taken == 1 ? Offer::queued : Offer::full;
}

base::Result<std::size_t, TransportError> LoopbackSink::queue_wire_packets(std::size_t lane,
                                                                          std::span<WirePacket> packets) {
  // The same refusals a native peer connection gives; the packets before an
  // oversized one are taken.
  if (failing_.load() || lane >= kLaneCount) return base::make_unexpected(TransportError::connection_closed());
  // Tested after the failure flag, so a sink both failing and blocked reports the failure. The
  // counter counts refused offers, not packets: a refused run of five adds one.
  if (blocked_.load()) {
    refused_full_.fetch_add(1);
    return 0;
  }
  // For sizes 100, 17000 and 200 the run is the first packet alone: it is counted and delivered,
  // then the call returns the error, and the third packet is left untouched.
  const auto oversized = std::find_if(packets.begin(), packets.end(), [](const WirePacket& p) { return p.size() > 16512; });
  const auto run = packets.first(static_cast<std::size_t>(oversized - packets.begin()));
  counts_[lane].fetch_add(run.size());
  // Has to come before delivery, which moves the packets out.
  if (observed_.load()) {
    std::lock_guard lock(observer_mu_);
    if (observer_) {
      for (const WirePacket& packet : run) observer_(lane, packet.flatten());
    }
  }
  if (delivery_.load() == Delivery::synchronous) {
    // The receiving connection handles each packet inside the sender's call, before the offer
    // returns.
    for (WirePacket& packet : run) deliver(to_, epoch_, lane, std::move(packet));
  } else if (!run.empty()) {
    bool scheduled;
    {
      std::lock_guard lock(pending_->mu);
      for (WirePacket& packet : run) pending_->packets.emplace_back(lane, std::move(packet));
      scheduled = std::exchange(pending_->scheduled, true);  // a posted turn takes these too
    }
    if (!scheduled) {
      // Posted as the runtime's own wake-ups are: straight to the context, in
      // memory the thread recycles.
      auto later = boost::asio::bind_allocator(boost::asio::recycling_allocator<void>(),
                                               [pending = pending_, to = to_, epoch = epoch_] {
                                                 // The turn holds its own references to the queue and
                                                 // receiver, so it can run after the sink is gone.
                                                 deliver_pending(pending, to, epoch);
                                               });
      if (auto* io = executor_.target<boost::asio::io_context::executor_type>()) {
        boost::asio::post(boost::asio::bind_executor(*io, std::move(later)));
      } else {
        boost::asio::post(executor_, std::move(later));
      }
    }
  }
  if (run.size() < packets.size()) return base::make_unexpected(TransportError::connection_closed());
  return run.size();
}

void LoopbackSink::deliver_pending(const std::shared_ptr<Pending>& pending, const std::weak_ptr<Connection>& to,
                                   std::uint64_t epoch) {
  // Only what is queued now: packets offered meanwhile (by the receiving
  // connection's answers, or another thread) wait for the next turn, which
  // their offer posts once this one has let go of the queue.
  std::vector<std::pair<std::size_t, WirePacket>> batch;
  std::vector<Connection::ArrivedPacket> arrived;
  {
    std::lock_guard lock(pending->mu);
    // Two swaps trade storage: batch picks up the empty spare buffer, then exchanges it for the
    // queued packets. With three packets queued, batch ends up with the three and the queue
    // continues in the spare's memory.
    batch.swap(pending->spare);
    batch.swap(pending->packets);
    arrived.swap(pending->decoded);
    // Cleared in the same locked section that empties the queue, so a packet offered afterwards
    // posts a new turn instead of being stranded.
    pending->scheduled = false;
  }
  if (auto conn = to.lock()) {
    bool failed = false;
    for (auto& [lane, packet] : batch) {
      // Decoded where the connection reads it.
      Connection::ArrivedPacket& slot = arrived.emplace_back();
      slot.lane = lane;
      if (!decode_packet(std::move(packet), slot.packet)) {
        // Removes the slot that failed to decode, so only complete packets reach the connection.
        arrived.pop_back();
        failed = true;
        break;
      }
    }
    // Those before an undecodable packet arrive; it closes the connection.
    conn->receive_packets(epoch, arrived);
    if (failed) conn->close(TransportError::protocol_violation("packet"));
  }
  // Emptied before locking, so that senders do not wait while packets are destroyed.
  batch.clear();
  arrived.clear();
  std::lock_guard lock(pending->mu);
  // Another turn may have returned its buffers meanwhile; the larger one is kept for reuse.
  if (pending->spare.capacity() < batch.capacity()) pending->spare.swap(batch);
  if (pending->decoded.capacity() < arrived.capacity()) pending->decoded.swap(arrived);
}

void LoopbackSink::deliver(const std::weak_ptr<Connection>& to, std::uint64_t epoch, std::size_t lane,
                           WirePacket packet) {
  auto conn = to.lock();
  if (!conn) return;
  tv1::Packet decoded;
  if (!decode_packet(std::move(packet), decoded)) {
    conn->close(TransportError::protocol_violation("packet"));
    return;
  }
  conn->receive_packet(epoch, lane, std::move(decoded));
}

// The first link of a pair uses epoch 1, and a replacement the next epoch both sides expect, such
// as 2 after a steady 1; install_path refuses others.
base::Result<LoopbackLink, TransportError> LoopbackLink::connect(const base::Executor& executor,
                                                                 const std::shared_ptr<Connection>& a,
                                                                 const std::shared_ptr<Connection>& b,
                                                                 std::uint64_t epoch, LoopbackOptions options) {
  LoopbackLink link;
  link.a_to_b_ = std::make_shared<LoopbackSink>(executor, b, epoch, options.delivery);
  link.b_to_a_ = std::make_shared<LoopbackSink>(executor, a, epoch, options.delivery);
  link.path_a_ = std::make_shared<LanePath>(link.a_to_b_, epoch);
  link.path_b_ = std::make_shared<LanePath>(link.b_to_a_, epoch);
  // A path owns its sink while the sink refers back weakly, so the two do not keep each other
  // alive.
  link.a_to_b_->attach(link.path_a_);
  link.b_to_a_->attach(link.path_b_);
  if (auto r = a->install_path(link.path_a_, options.limits, b->instance_id()); !r) {
    return base::make_unexpected(std::move(r.error()));
  }
  // If this second install fails, a still holds the path installed above.
  if (auto r = b->install_path(link.path_b_, options.limits, a->instance_id()); !r) {
    return base::make_unexpected(std::move(r.error()));
  }
  return link;
}

void LoopbackLink::set_blocked(bool blocked) {
  a_to_b_->set_blocked(blocked);
  b_to_a_->set_blocked(blocked);
}

void LoopbackLink::set_transport_error(bool failing) {
  a_to_b_->set_transport_error(failing);
  b_to_a_->set_transport_error(failing);
}

void LoopbackLink::set_observer(const std::function<void(std::size_t, const base::Bytes&)>& observer) {
  a_to_b_->set_observer(observer);
  b_to_a_->set_observer(observer);
}

namespace {

// Carries one direction only; a migration that needs answers takes a second relay for the other
// connection. It runs until the event channel yields nothing more.
base::Task<void> run_relay(base::Receiver<ConnectionEvent> events, std::weak_ptr<Connection> peer,
                           base::Sender<IncomingChannel> incoming,
                           std::shared_ptr<std::optional<TransportError>> closed,
                           std::shared_ptr<std::atomic<std::size_t>> steps) {
  while (auto event = co_await events.recv()) {
    if (auto* in = std::get_if<IncomingChannel>(&*event)) {
      (void)incoming.send_now(std::move(*in));
    } else if (auto* step = std::get_if<ContinuityStep>(&*event)) {
      // Counted even when the peer is already gone and the step goes nowhere.
      steps->fetch_add(1);
      if (auto p = peer.lock()) p->apply_migration_step(*step);
    } else {
      *closed = std::get<ConnectionClosed>(*event).reason;
    }
  }
}

}  // namespace

RelayedEvents relay_events(const base::Executor& executor, base::Receiver<ConnectionEvent> events,
                           std::weak_ptr<Connection> peer) {
  auto [tx, rx] = base::unbounded<IncomingChannel>();
  RelayedEvents out;
  out.incoming = std::move(rx);
  // The task shares closed and steps with the returned value, so the caller can watch them while
  // it runs.
  base::spawn_detached(executor, run_relay(std::move(events), std::move(peer), std::move(tx), out.closed, out.steps));
  return out;
}

std::pair<std::shared_ptr<Connection>, base::Receiver<ConnectionEvent>> make_connection(
    const base::Executor& executor, std::uint8_t role, std::uint64_t connection_id) {
  // The fixed seed gives the same sequence of ids on every run, while successive connections
  // within a run draw different bytes.
  static std::mt19937_64 rng(0x5eed);
  // install_path refuses a peer whose instance id is not exactly 16 bytes.
  std::vector<std::uint8_t> id(16);
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  ConnectionSettings settings;
  settings.registry = SessionChannelTypes::shared();
  settings.connection_id = connection_id;
  settings.instance_id = base::Bytes::from_vector(std::move(id));
  settings.role = role;
  return Connection::create(executor, std::move(settings));
}

}  // namespace virtualdesktop::transport::testing
