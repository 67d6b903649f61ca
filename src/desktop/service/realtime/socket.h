#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"

// The realtime task's view of its websocket: whole messages in, text frames
// out. The task's frame loop is written against this so that it does not
// depend on how the socket was opened.
namespace desktop_service::realtime {

struct TextMessage {
  std::string text;
};
// A binary message: it only counts as a sign of life.
struct OtherMessage {};
// The peer's close frame; `code` is empty when the frame carried none.
struct CloseFrame {
  std::optional<std::uint16_t> code;
};
// The stream ended without a close frame.
struct StreamEnded {};
// Reading failed; `text` is the websocket layer's description.
struct ReadFailure {
  std::string text;
};

using SocketItem = std::variant<TextMessage, OtherMessage, CloseFrame, StreamEnded, ReadFailure>;

class RealtimeSocket {
 public:
  virtual ~RealtimeSocket() = default;
  // The next message or the end of the stream. At most one read at a time;
  // it may run while a send is in progress.
  virtual base::Task<SocketItem> read() = 0;
  // Sends one text frame; false when the socket can no longer send.
  virtual base::Task<bool> send_text(std::string text) = 0;
  // When the last control frame (ping or pong) arrived, if any did. Control
  // frames are answered by the websocket layer and never reach `read`.
  virtual std::optional<base::Clock::time_point> last_control_frame() const = 0;
  // Drops the connection at once, without a closing handshake; a pending
  // read completes.
  virtual void abort() = 0;
};

// The parts of the realtime endpoint the connection needs.
struct Endpoint {
  std::string text;    // as configured
  std::string host;    // the URL's host text
  std::uint16_t port;  // written in the URL or the scheme's own
  std::string target;  // path and query, "/" when empty
};

// Opens the websocket to `endpoint`; the error is the whole text the
// connection ends with ("cannot connect: ...", "the WebSocket handshake
// failed: ...").
using SocketOpener = std::function<base::Task<base::Result<std::shared_ptr<RealtimeSocket>, std::string>>(
    const Endpoint& endpoint)>;

}  // namespace desktop_service::realtime
