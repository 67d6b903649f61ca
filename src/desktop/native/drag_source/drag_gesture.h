#pragma once

// Whether a press in a session window may become a local drag: a press that
// leaves its window with the button held asks the session once whether it
// started a drag there, one request at a time, and only the answer to that
// request starts the drag: with the press still held, or with the press let
// go outside its window while the answer was on its way (the drag then drops
// where it was let go). Window thread only.

#include <cstdint>
#include <optional>

#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"

namespace desktop::native {

namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

struct DragSourceRequest {
  std::uint64_t request_id = 0;
  std::uint64_t window_id = 0;
  std::uint64_t input_seq = 0;
  friend bool operator==(const DragSourceRequest&, const DragSourceRequest&) = default;
};

struct PressState {
  bool active = false;
  std::uint64_t window_id = 0;
  std::uint64_t press_seq = 0;
};

class DragGesture {
 public:
  // The press `press_seq` of window `window_id` left the window; `input_seq`
  // is the newest input sent. A request, or nothing when this press was
  // asked about already, another request is pending or the numbers are off.
  std::optional<DragSourceRequest> begin_source_request(std::uint64_t window_id, std::uint64_t press_seq,
                                                        std::uint64_t input_seq);
  // The session's DragStart for `request_id`. True: start the local drag.
  // `host_ready` is the host's own condition (its drag source can run);
  // `press` the press asked about, still held or let go while pending.
  bool accept_source_response(std::uint64_t request_id, const PressState& press, bool button_down,
                              bool host_ready, const dtv1::DragStart& start);
  bool pending() const { return pending_.has_value(); }
  // The press of the pending request was let go outside its window: its
  // answer may still start the drag, which then drops there.
  void release_pending() {
    if (pending_) pending_->released = true;
  }
  bool pending_released() const { return pending_ && pending_->released; }
  // The press ended before an answer came: the pending request's id, which
  // the session is told to withdraw.
  std::optional<std::uint64_t> withdraw_pending();
  // The session could not answer `request_id` with a drag.
  void drop_pending(std::uint64_t request_id);

 private:
  struct Pending {
    std::uint64_t id, window_id, press_seq, input_seq;
    bool released = false;
  };
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_press_;
  std::optional<Pending> pending_;
  std::uint64_t next_id_ = 0;
};

}  // namespace desktop::native
