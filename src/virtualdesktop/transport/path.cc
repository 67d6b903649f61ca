#include "virtualdesktop/transport/path.h"

#include "virtualdesktop/transport/channel_types.h"

namespace virtualdesktop::transport {

base::Result<std::size_t, TransportError> LanePath::offer_run(std::size_t lane, std::span<WirePacket> packets) {
  if (lapsed_.load()) return 0;
  return sink_->queue_wire_packets(lane, packets);
}

base::Task<base::Result<void, TransportError>> LanePath::send(std::size_t lane, WirePacket packet) {
  for (;;) {
    // Registered before the flag is read and the packet offered, so a wake-up
    // that comes in between is not lost.
    auto registration = wake_.register_waiter();
    auto taken = offer_run(lane, std::span<WirePacket>(&packet, 1));
    if (!taken) co_return base::make_unexpected(std::move(taken.error()));
    if (*taken == 1) co_return base::Result<void, TransportError>{};
    co_await registration.wait();
  }
}

void LanePath::send_realtime(WirePacket packet) {
  if (lapsed_.load()) return;
  (void)sink_->queue_wire_packet(kRealtimeLane, packet);
}

}  // namespace virtualdesktop::transport
