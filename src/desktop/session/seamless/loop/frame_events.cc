#include "desktop/session/seamless/loop/session_state.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

// Frames wait for the frame table and frame delivery; until they exist the
// session takes no frames and asks for none.

void record_window_size(SeamlessState&, const wv1::Window&) {}
void forget_window(SeamlessState&, std::uint64_t) {}

std::optional<base::Clock::time_point> frame_deadline(const SeamlessState&) { return std::nullopt; }
base::Task<void> handle_frame_event(SeamlessState&, LoopEventPayload) { co_return; }
void cancel_frames(SeamlessState&, const std::vector<std::uint64_t>&) {}
base::Task<void> deliver_frames(SeamlessState&) { co_return; }

base::Task<void> request_frame(SeamlessState& s, std::uint64_t window_id) {
  ::marquen::norla::virtualdesktop::draw::v1::ClientMessage message;
  message.set_frame_request().window_id = window_id;
  (void)co_await virtualdesktop::transport::send_message(s.draw, message);
}

}  // namespace desktop::session
