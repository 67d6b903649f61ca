/*
 * Encodes a pointer motion bare, without the input client message around it, and sends it as a
 * single datagram.
 */
#include "desktop/session/seamless/motion/pointer_motion.h"

#include "base/log.h"
#include "norla/proto/input/input_helpers.h"

namespace desktop::session {

base::Bytes encode_pointer_motion(const ::marquen::norla::virtualdesktop::input::v1::PointerMotion& motion) {
  return motion.encode();
}

void send_pointer_motion(const virtualdesktop::transport::ChannelSender& input,
                         const ::marquen::norla::virtualdesktop::input::v1::PointerMotion& motion) {
  // The caller learns nothing of a failed send, since it ends in this log line without a retry.
  if (!input.send_datagram(encode_pointer_motion(motion))) {
    base::log::debug("desktop_session::seamless", norla::proto::input::kMotionDroppedText);
  }
}

}  // namespace desktop::session
