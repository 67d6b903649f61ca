/*
 * Sets up a further PeerConnection for a running participant: it makes an offer, has the service
 * create the connection, applies the answer to the signaling and starts the candidate exchange.
 * Passing failures lead to a pause and a new round with a fresh offer, up to kMaxServiceAttempts
 * rounds. The caller gets an error only for a refusal that is not retried.
 */
#include "desktop/session/participant/new_peer_connection.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/session/participant/candidate_exchange.h"
#include "desktop/session/participant/offers.h"
#include "desktop/session/participant/retry.h"
#include "desktop/session/participant/signal_intake.h"

namespace desktop::session {

namespace {

constexpr std::string_view kLog = "desktop_session::participant";
constexpr auto kNoOfferPause = std::chrono::seconds(1);
constexpr auto kNoAnswerPause = std::chrono::seconds(2);

}  // namespace

base::Task<std::optional<desktop_service::NorlaApiError>> start_new_peer_connection(
    const ParticipantContext& participant) {
  // Counts aborts alone, so other failures in between do not lengthen the abort pause.
  std::uint32_t aborted = 0;
  for (std::uint32_t attempt = 0; attempt < kMaxServiceAttempts; ++attempt) {
    // The configuration is read anew each round, so one that a renewal replaced during a pause is
    // picked up. A failed offer uses up an attempt too.
    auto offer = co_await participant.offers->make_offer(participant.rtc_configuration->get());
    if (!offer) {
      base::log::warn(kLog, "no offer", {{"error", offer.error()}});
      co_await base::sleep(kNoOfferPause);
      continue;
    }

    auto created = co_await participant.api->create_peer_connection(participant.session_id, participant.participant_id,
                                                                     {offer->sdp});
    if (created) {
      // The offer is given away here; on the paths below it is still owned and has to be closed.
      auto started = apply_peer_connection_resource(*participant.signaling, participant.participant_id,
                                                    std::move(*offer), *created);
      if (!started) {
        base::log::warn(kLog, "the new PeerConnection did not start", {{"error", started.error().text}});
        co_return std::nullopt;
      }
      auto ex = co_await boost::asio::this_coro::executor;
      // Detached, so the exchange goes on after this task has returned.
      base::spawn_detached(ex, run_candidate_exchange(participant.api, participant.session_id,
                                                      participant.participant_id, *created, participant.signaling));
      co_return std::nullopt;
    }

    const auto& error = created.error();
    const std::string* reason = service_reason(error);
    if (!error.service() || error.service()->no_answer()) {
      // No answer at all, or no token: the service may be back in a moment.
      co_await base::sleep(kNoAnswerPause);
      offer->close();
      continue;
    }
    if (reason != nullptr && (*reason == "SESSION_UNAVAILABLE" || *reason == "RATE_LIMIT_EXCEEDED")) {
      co_await base::sleep(unavailable_pause(error));
      offer->close();
      continue;
    }
    offer->close();
    if (reason != nullptr && *reason == "PEER_CONNECTION_ABORTED") {
      // No pause after the last attempt, as no call would follow it.
      if (attempt + 1 < kMaxServiceAttempts) co_await base::sleep(aborted_pause(++aborted));
      continue;
    }
    if (reason != nullptr &&
        (*reason == "SESSION_CLOSED" || *reason == "SESSION_NOT_FOUND" || *reason == "PARTICIPANT_NOT_FOUND")) {
      // Ends the participant before the error is returned; for other refusals that decision is
      // left to the caller.
      end_participant_with_error(participant, error);
    }
    co_return error;
  }
  // Running out of attempts gives the same empty result as a start, so an empty result does not
  // prove that a connection exists.
  co_return std::nullopt;
}

}  // namespace desktop::session
