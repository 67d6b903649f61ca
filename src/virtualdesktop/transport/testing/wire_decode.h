#pragma once

// Reading a packet that an in-memory link carries in its two parts.

#include "base/result.h"
#include "norla/proto/decode_error.h"
#include "virtualdesktop/transport/wire_packet.h"

namespace virtualdesktop::transport::testing {

// What decoding head and payload as one buffer gives, without copying the
// payload when it is exactly a data envelope's bytes (it then becomes that
// envelope's data, sharing the payload's storage).
base::Result<tv1::Packet, norla::proto::DecodeError> decode_wire_packet(WirePacket packet);

}  // namespace virtualdesktop::transport::testing
