/*
 * Drains the queue of signals and turns each into a service call chosen by the kind of its body.
 * Calls go through retry_while_unavailable, and the loop awaits one signal's outcome before it
 * takes the next. A final failure is only logged, so one lost signal doesn't stop those behind it.
 */
#include "desktop/session/participant/outgoing_signals.h"

#include <type_traits>
#include <variant>

#include "base/log.h"
#include "desktop/session/participant/retry.h"
#include "desktop/session/participant/signal_intake.h"

namespace desktop::session {

namespace peer = virtualdesktop::peer;

namespace {

constexpr std::string_view kLog = "desktop_session::participant";

base::Task<void> send_signal(const ParticipantContext& participant, peer::Signal signal) {
  if (!signal.body) co_return;
  const std::string id = format_peer_connection_id(
      std::span<const std::uint8_t>(signal.peer_connection_id.data(), signal.peer_connection_id.size()));
  // The request is kept in the retried closure and copied into each attempt, so a repeat sends the
  // same content. `participant` and `id` are only referenced; they must outlive the awaited retry.
  auto candidates = [&](norla::v1::AddCandidatesRequest request) {
    return retry_while_unavailable([&participant, &id, request = std::move(request)]() {
      return participant.api->add_ice_candidates(participant.session_id, participant.participant_id, id, request);
    });
  };

  ApiResult<void> sent;
  if (auto* c = std::get_if<peer::SignalBody::Candidate>(&signal.body->kind)) {
    norla::v1::IceCandidate candidate{c->candidate, std::nullopt};
    // An empty media id is treated like an absent one: sdp_mid then stays unset.
    if (c->media_id && !c->media_id->empty()) candidate.sdp_mid = c->media_id;
    sent = co_await candidates({std::vector<norla::v1::IceCandidate>{std::move(candidate)}, std::nullopt});
  } else if (std::holds_alternative<peer::SignalBody::CandidatesComplete>(signal.body->kind)) {
    // No candidate list at all, only the end marker.
    sent = co_await candidates({std::nullopt, true});
  } else if (std::holds_alternative<peer::SignalBody::ClosePeerConnection>(signal.body->kind)) {
    sent = co_await retry_while_unavailable([&]() {
      return participant.api->delete_peer_connection(participant.session_id, participant.participant_id, id);
    });
  } else {
    // Descriptions and authorizations reach the agent another way.
    co_return;
  }
  if (!sent) base::log::info(kLog, "a signal was not sent", {{"error", sent.error().text()}});
}

}  // namespace

// Awaiting each send keeps the order: the end of gathering can't overtake a candidate that is
// still being retried.
base::Task<void> send_outgoing_signals(base::Receiver<peer::Signal>& outgoing, const ParticipantContext& participant) {
  while (auto signal = co_await outgoing.recv()) co_await send_signal(participant, std::move(*signal));
}

}  // namespace desktop::session
