/*
 * Builds the attach and resize messages and tracks the output position that a later attach can
 * resume from.
 */
#include "norla/proto/terminal/terminal_stream.h"

#include <limits>

namespace norla::proto::terminal {

pb::ClientMessage attach_message(std::uint64_t offset) {
  pb::ClientMessage msg;
  auto& attach = msg.set_attach();
  attach.offset = offset;
  attach.replay = true;
  return msg;
}

pb::ClientMessage resize_message(std::uint32_t columns, std::uint32_t rows,
                                 std::uint32_t width_px, std::uint32_t height_px) {
  pb::ClientMessage msg;
  auto& size = msg.set_resize();
  size.columns = columns == 0 ? 1 : columns;
  size.rows = rows == 0 ? 1 : rows;
  size.width_px = width_px;
  size.height_px = height_px;
  return msg;
}

AttachView OutputPosition::on_attached(const pb::TerminalAttached& attached) {
  // The agent's offset replaces the position, even backwards. It is the start of the replay, not
  // its end, so replayed bytes advance the position only when passed to on_output.
  value_ = attached.offset;
  if (attached.size) size_ = *attached.size;
  return AttachView{attached.reset, replay_length(attached), size_};
}

void OutputPosition::on_output(std::uint64_t length) {
  // Comparing with the room left avoids computing a sum that could wrap.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - value_;
  value_ += length < room ? length : room;
}

}  // namespace norla::proto::terminal
