/*
 * Decodes a two-part packet directly into the value held by the result, which is dropped for the
 * error on failure.
 */
#include "virtualdesktop/transport/testing/wire_decode.h"

namespace virtualdesktop::transport::testing {

base::Result<tv1::Packet, norla::proto::DecodeError> decode_wire_packet(WirePacket packet) {
  base::Result<tv1::Packet, norla::proto::DecodeError> out;
  if (auto r = decode_packet(std::move(packet), *out); !r) return base::make_unexpected(std::move(r.error()));
  return out;
}

}  // namespace virtualdesktop::transport::testing
