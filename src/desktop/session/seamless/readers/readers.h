#pragma once

// The receive tasks of a seamless session: one per channel it reads. Each
// decodes its channel's messages and hands them, in order, to the session
// loop's queue; it interprets nothing. A reader reports how its channel
// failed (as text, once, as its last event) unless the connection was lost
// or the channel simply ended.
//
// The loop's queue is unbounded, so a reader bounds itself: every event it
// queues holds a share of the reader's budget until the loop is done with
// it, and the reader takes its next message from the channel only when its
// share fits. Messages it has not taken keep their transport credit, so the
// peer's flow control holds back a peer that sends faster than the loop
// handles.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/queue.h"
#include "desktop/session/seamless/readers/loop_event.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// What one reader may have queued to the loop at once; above the largest
// message a channel carries, so one message always fits.
inline constexpr std::size_t kReaderQueueBudget = 2 * 1024 * 1024;
// What an event is charged beyond its message bytes: an empty message still
// costs its decoded record.
inline constexpr std::size_t kReaderEventCharge = 512;

// A reader's budget; the units are bytes.
class ReaderBudget {
 public:
  explicit ReaderBudget(std::size_t bytes = kReaderQueueBudget) : limit_(bytes), units_(bytes) {}
  // The share of an event made from a message of `message_bytes`; waits until
  // it fits.
  base::Task<base::Result<base::Semaphore::Permit, base::SemaphoreClosed>> admit(std::size_t message_bytes);

 private:
  std::size_t limit_;
  base::Semaphore units_;
};

// The type paths that name each channel's message in failure texts.
namespace reader_type_path {
inline constexpr std::string_view kSession = "marquen_norla::proto::marquen::norla::session::v1::ServerMessage";
inline constexpr std::string_view kDisplay =
    "marquen_norla::proto::marquen::norla::virtualdesktop::display::v1::ServerMessage";
inline constexpr std::string_view kCursor =
    "marquen_norla::proto::marquen::norla::virtualdesktop::cursor::v1::ServerMessage";
inline constexpr std::string_view kWindow =
    "marquen_norla::proto::marquen::norla::virtualdesktop::window::v1::ServerMessage";
inline constexpr std::string_view kDraw =
    "marquen_norla::proto::marquen::norla::virtualdesktop::draw::v1::ServerMessage";
inline constexpr std::string_view kInput =
    "marquen_norla::proto::marquen::norla::virtualdesktop::input::v1::ServerMessage";
inline constexpr std::string_view kApplication =
    "marquen_norla::proto::marquen::norla::virtualdesktop::application::v1::ServerMessage";
inline constexpr std::string_view kNotification =
    "marquen_norla::proto::marquen::norla::virtualdesktop::notification::v1::ServerMessage";
inline constexpr std::string_view kPrivilege = "marquen_norla::proto::marquen::norla::privilege::v1::ServerMessage";
}  // namespace reader_type_path

// How one decoded message or a failure becomes a loop event; the decode step
// is the pure part the fuzz target drives.
enum class ReaderKind : std::uint8_t {
  session, display, cursor, window, draw, input, application, notification, privilege,
};

std::string_view reader_type_path_of(ReaderKind kind);

// The event of one received body, or the `ReaderFailed` text of a body that
// does not decode.
base::Result<LoopEventPayload, std::string> decode_reader_message(ReaderKind kind, const base::Bytes& body);

// "<type path> channel: <error text>".
std::string reader_failure_text(ReaderKind kind, const virtualdesktop::transport::ChannelError& error);

// Fills in images that arrived with only their content hash from earlier
// ones; the window, cursor and notification readers each keep their own.
using ImagePass = std::function<void(LoopEventPayload&)>;

// A fresh pass with a cache of its own for the readers that have one (cursor,
// window, notification); none for the others.
ImagePass make_image_pass(ReaderKind kind);

// The reader task of one channel; runs until the channel ends or fails, or
// the loop's queue is closed.
base::Task<void> forward_server_messages(virtualdesktop::transport::ChannelReceiver channel,
                                         base::Sender<LoopEvent> events, ImagePass pass_images, ReaderKind kind,
                                         std::size_t budget = kReaderQueueBudget);

// The reader of one frame channel the peer opened: FrameStart, each draw and
// FrameEnd become loop events, and every end of the channel is reported
// once as FrameChannelClosed with the id of the last frame that started.
base::Task<void> forward_frame_messages(virtualdesktop::transport::ChannelReceiver channel,
                                        base::Sender<LoopEvent> events, std::size_t budget = kReaderQueueBudget);

}  // namespace desktop::session
