#pragma once

// The events of a seamless session loop's internal queue: what its channel
// readers, its frame readers, its decoding jobs and its listing task hand it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/semaphore.h"
#include "desktop/session/canvas/canvas.h"
#include "desktop/session/draw/decode_window_draw.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "marquen/norla/virtualdesktop/application/v1/application.pb.h"
#include "marquen/norla/virtualdesktop/cursor/v1/cursor.pb.h"
#include "marquen/norla/virtualdesktop/display/v1/display.pb.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"
#include "marquen/norla/virtualdesktop/input/v1/input.pb.h"
#include "marquen/norla/virtualdesktop/notification/v1/notification.pb.h"
#include "marquen/norla/virtualdesktop/window/v1/window.pb.h"

namespace desktop::session {

namespace loop_event {

namespace drawv1 = ::marquen::norla::virtualdesktop::draw::v1;

struct Session { ::marquen::norla::session::v1::ServerMessage message; };
struct Display { ::marquen::norla::virtualdesktop::display::v1::ServerMessage message; };
struct Window { ::marquen::norla::virtualdesktop::window::v1::ServerMessage message; };
struct Cursor { ::marquen::norla::virtualdesktop::cursor::v1::ServerMessage message; };
struct Draw { drawv1::ServerMessage message; };
struct Input { ::marquen::norla::virtualdesktop::input::v1::ServerMessage message; };
struct Application { ::marquen::norla::virtualdesktop::application::v1::ServerMessage message; };
struct Notification { ::marquen::norla::virtualdesktop::notification::v1::ServerMessage message; };
struct Privilege { ::marquen::norla::privilege::v1::ServerMessage message; };
struct FrameStart {
  std::uint64_t frame_id = 0;
  std::vector<drawv1::FrameReference> references;
};
struct FrameDraw { drawv1::WindowDraw draw; };
struct FrameEnd {
  std::uint64_t frame_id = 0;
  std::uint32_t draw_count = 0;
};
struct FrameChannelClosed {
  std::uint64_t frame_id = 0;  // the last frame that started on the channel
  bool reset = false;          // the peer closed the channel with a code
};
struct DrawDecoded {
  base::Result<DecodedDraw, DrawDecodeError> result;
  std::uint64_t frame_id = 0;
  std::uint32_t slot = 0;
};
struct Applications { std::vector<::marquen::norla::virtualdesktop::application::v1::Application> applications; };
struct ReaderFailed { std::string text; };

}  // namespace loop_event

using LoopEventPayload =
    std::variant<loop_event::Session, loop_event::Display, loop_event::Window, loop_event::Cursor, loop_event::Draw,
                 loop_event::Input, loop_event::Application, loop_event::Notification, loop_event::Privilege,
                 loop_event::FrameStart, loop_event::FrameDraw, loop_event::FrameEnd,
                 loop_event::FrameChannelClosed, loop_event::DrawDecoded, loop_event::Applications,
                 loop_event::ReaderFailed>;

struct LoopEvent {
  LoopEventPayload payload;
  // A reader's share of its queue budget (see readers.h): given back when the
  // loop is done with the event, so that the reader takes its next message
  // only then.
  base::Semaphore::Permit held;
};

}  // namespace desktop::session
