#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "marquen/norla/transport/v1/transport.pb.h"

namespace virtualdesktop::transport {

namespace tv1 = ::marquen::norla::transport::v1;

// One encoded transport packet on its way to the link: the bytes of `head`
// followed by those of `payload`. The payload of a data envelope is the slice
// of the channel's frame that it carries, so a frame's bytes reach the link
// without being copied into a packet buffer; every other packet is all head.
struct WirePacket {
  base::Bytes head;
  base::Bytes payload;

  std::size_t size() const { return head.size() + payload.size(); }
  // The packet in one buffer: the head itself when there is no payload, else
  // a copy of both, for a link that takes one buffer per message.
  base::Bytes flatten() const;
};

// The packet's encoding, in an exactly sized head buffer; a data envelope's
// bytes stay where they are, as the payload.
WirePacket encode_wire_packet(const tv1::Packet& packet);

}  // namespace virtualdesktop::transport
