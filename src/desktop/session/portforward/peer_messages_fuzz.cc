// The machine's messages on connection channels as the forwarding reads
// them: whatever is accepted stays within the forwarding's limits and reads
// the same after encoding it again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/session/portforward/peer_messages.h"
#include "desktop/session/portforward/udp_relay.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::session;
  const auto bytes = base::Bytes::copy_from(std::span<const std::uint8_t>(data, size));

  const auto piece = read_tcp_piece(bytes);
  if (const auto* d = std::get_if<base::Bytes>(&piece)) {
    require(d->size() <= 65536);
    pfv1::TcpMessage again;
    again.set_data(*d);
    const auto back = read_tcp_piece(again.encode());
    require(std::holds_alternative<base::Bytes>(back) && std::get<base::Bytes>(back) == *d);
  }

  if (const auto packet = read_udp_packet(bytes)) {
    require(packet->size() <= kUdpDatagramLimit);
    const auto back = read_udp_packet(encode_udp_packet(*packet));
    require(back && *back == *packet);
  }

  for (bool tcp : {true, false}) {
    if (const auto id = read_open_forward_id(bytes, tcp)) {
      pfv1::TcpOpen open;
      open.forward_id = *id;
      require(read_open_forward_id(open.encode(), true) == id);
    }
  }
  return 0;
}
