#include "virtualdesktop/transport/path.h"

#include "virtualdesktop/transport/channel_types.h"

namespace virtualdesktop::transport {

std::optional<base::Result<void, TransportError>> LanePath::offer(std::size_t lane, const WirePacket& packet) {
  if (lapsed_.load()) return std::nullopt;
  auto offer = sink_->queue_wire_packet(lane, packet);
  if (!offer) return base::Result<void, TransportError>(base::make_unexpected(std::move(offer.error())));
  if (*offer == LaneSink::Offer::full) return std::nullopt;
  return base::Result<void, TransportError>{};
}

base::Task<base::Result<void, TransportError>> LanePath::send(std::size_t lane, WirePacket packet) {
  for (;;) {
    // Registered before the flag is read and the packet offered, so a wake-up
    // that comes in between is not lost.
    auto registration = wake_.register_waiter();
    if (auto done = offer(lane, packet)) co_return std::move(*done);
    co_await registration.wait();
  }
}

void LanePath::send_realtime(WirePacket packet) {
  if (lapsed_.load()) return;
  (void)sink_->queue_wire_packet(kRealtimeLane, packet);
}

}  // namespace virtualdesktop::transport
