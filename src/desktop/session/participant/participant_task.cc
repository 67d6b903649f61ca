#include "desktop/session/participant/participant_task.h"

#include <variant>

#include "base/race.h"
#include "desktop/session/participant/outgoing_signals.h"
#include "desktop/session/participant/supervision.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
namespace peer = virtualdesktop::peer;

namespace {

// Relays the connection's events until it closes or its events end.
base::Task<void> relay_connection_events(const ParticipantContext& participant,
                                         base::Receiver<transport::ConnectionEvent>& events,
                                         base::Sender<transport::IncomingChannel>& incoming,
                                         base::Sender<transport::ContinuityStep>& steps) {
  while (auto event = co_await events.recv()) {
    if (auto* channel = std::get_if<transport::IncomingChannel>(&*event)) {
      // With nobody left to take it the channel is refused as it goes.
      (void)incoming.send_now(std::move(*channel));
    } else if (auto* step = std::get_if<transport::ContinuityStep>(&*event)) {
      (void)steps.send_now(std::move(*step));
    } else {
      record_participant_end_reason(*participant.end_reason, std::get<transport::ConnectionClosed>(*event).reason.text());
      co_return;
    }
  }
}

}  // namespace

base::Task<void> run_participant_task(std::shared_ptr<const ParticipantContext> participant,
                                      base::Receiver<peer::Signal> outgoing,
                                      base::Receiver<transport::ConnectionEvent> connection_events,
                                      base::Sender<transport::IncomingChannel> incoming_channels) {
  auto [steps_tx, steps_rx] = base::unbounded<transport::ContinuityStep>();
  // The signal sender and the supervision live across every event: an event
  // never interrupts a request in flight. Whichever of the three ends first
  // ends the task, and the others are stopped with it.
  co_await base::race(base::RaceStart::random, send_outgoing_signals(outgoing, *participant),
                      supervise_peer_connections(*participant, steps_rx),
                      relay_connection_events(*participant, connection_events, incoming_channels, steps_tx));
}

}  // namespace desktop::session
