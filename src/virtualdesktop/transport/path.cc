#include "virtualdesktop/transport/path.h"

#include "virtualdesktop/transport/channel_types.h"

namespace virtualdesktop::transport {

base::Task<base::Result<void, TransportError>> LanePath::send(std::size_t lane, WirePacket packet) {
  // The first offer needs no registration: a refusal only leads to the loop,
  // which registers before it offers again.
  if (!lapsed_.load()) {
    auto offer = sink_->queue_wire_packet(lane, packet);
    if (!offer) co_return base::make_unexpected(std::move(offer.error()));
    if (*offer == LaneSink::Offer::queued) co_return base::Result<void, TransportError>{};
  }
  for (;;) {
    // Registered before the flag is read and the packet offered, so a wake-up
    // that comes in between is not lost.
    auto registration = wake_.register_waiter();
    if (!lapsed_.load()) {
      auto offer = sink_->queue_wire_packet(lane, packet);
      if (!offer) co_return base::make_unexpected(std::move(offer.error()));
      if (*offer == LaneSink::Offer::queued) co_return base::Result<void, TransportError>{};
    }
    co_await registration.wait();
  }
}

void LanePath::send_realtime(WirePacket packet) {
  if (lapsed_.load()) return;
  (void)sink_->queue_wire_packet(kRealtimeLane, packet);
}

}  // namespace virtualdesktop::transport
