#pragma once

// The one task that drives a joined seamless session from its handshake to
// its end: it opens the session's channels and services, starts a reader per
// channel, and then handles, one at a time, everything that happens in the
// session; what the window host and the application must learn it sends
// through the session's event sink.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/session/canvas/canvas.h"
#include "desktop/session/participant/participant.h"
#include "desktop/session/seamless/events/seamless_events.h"
#include "desktop/session/seamless/neighbours/neighbours.h"

namespace desktop::session {

struct SessionError {
  enum class Kind : std::uint8_t {
    no_seamless_desktop,  // "the session offers no seamless desktop"
    handshake,            // the handshake's own failure, its text unchanged
    channel,              // a failed hello or ordered re-send: the channel error's text
    connection,           // a channel that could not be opened: the connection error's text
  };
  Kind kind = Kind::no_seamless_desktop;
  std::string detail;

  std::string text() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// What the session task is given: the joined participant, the canvases it
// shares with its window host, where its events go, the host's queue, and
// the neighbouring services it sets up.
struct SeamlessSession {
  Participant participant;
  SharedCanvasMap canvases;
  SeamlessEventSink sink;
  base::Receiver<HostEvent> host_events;
  std::shared_ptr<SessionNeighbours> neighbours;
  // How the participant leaves on a leave; `leave_participant` in the program.
  std::function<base::Task<void>(Participant)> leave;
};

// Returns once the session has ended and everything of it is released:
// success after an end of the session or a leave, or the set-up's failure.
base::Task<base::Result<void, SessionError>> run_seamless_session(SeamlessSession session);

}  // namespace desktop::session
