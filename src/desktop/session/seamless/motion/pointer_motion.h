#pragma once

// Pointer motions leave a seamless session as unreliable datagrams on the
// input channel, at most one per 16 ms; a motion that cannot go is lost and
// the next one supersedes it.

#include <chrono>

#include "base/bytes.h"
#include "marquen/norla/virtualdesktop/input/v1/input.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

inline constexpr auto kMotionInterval = std::chrono::milliseconds(16);

// The bare encoded motion, not wrapped in the input client message.
base::Bytes encode_pointer_motion(const ::marquen::norla::virtualdesktop::input::v1::PointerMotion& motion);

// Sends one motion datagram; a failure is logged at debug level and dropped.
void send_pointer_motion(const virtualdesktop::transport::ChannelSender& input,
                         const ::marquen::norla::virtualdesktop::input::v1::PointerMotion& motion);

}  // namespace desktop::session
