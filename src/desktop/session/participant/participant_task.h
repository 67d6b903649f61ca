#pragma once

#include <memory>

#include "base/async.h"
#include "base/queue.h"
#include "desktop/session/participant/participant_context.h"
#include "virtualdesktop/peer/link/signal.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// The participant's own task: sends the PeerConnections' signals to the
// service and supervises the PeerConnections, side by side, and relays the
// transport connection's events: offered channels to the session, migration
// steps to the supervision, and its close as the participant's end. Ends
// when the signals or the events end, or the connection closes.
base::Task<void> run_participant_task(std::shared_ptr<const ParticipantContext> participant,
                                      base::Receiver<virtualdesktop::peer::Signal> outgoing,
                                      base::Receiver<virtualdesktop::transport::ConnectionEvent> connection_events,
                                      base::Sender<virtualdesktop::transport::IncomingChannel> incoming_channels);

}  // namespace desktop::session
