/*
 * Polls the service for the candidates of one PeerConnection and passes the ones not yet seen to
 * the signaling. The count of candidates already handed over is both the argument of the read and
 * the index where the new ones start. The task returns nothing, so a caller cannot tell a complete
 * list from giving up.
 */
#include "desktop/session/participant/candidate_exchange.h"

#include <limits>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "desktop/session/participant/retry.h"
#include "desktop/session/participant/signal_intake.h"

namespace desktop::session {

namespace {
constexpr std::string_view kLog = "desktop_session::participant";
}  // namespace

base::Task<void> run_candidate_exchange(std::shared_ptr<const ParticipantApi> api, std::string session_id,
                                        std::int64_t participant_id, norla::v1::PeerConnection peer_connection,
                                        std::shared_ptr<virtualdesktop::peer::Signaling> signaling) {
  std::size_t known = peer_connection.candidates.size();
  bool complete = peer_connection.candidates_complete;
  std::uint32_t failures = 0;
  const auto id = peer_connection.id;
  const std::string id_text = id.to_string();

  while (!complete) {
    // The service takes the count as a 32-bit number; the signaling closes a
    // PeerConnection long before it has that many candidates.
    const auto known_count = static_cast<std::int32_t>(std::min<std::size_t>(known, std::numeric_limits<std::int32_t>::max()));
    auto read = co_await api->get_peer_connection(session_id, participant_id, id_text, known_count);
    if (!read) {
      const auto& error = read.error();
      if (has_service_reason(error, "PARTICIPANT_NOT_FOUND") || has_service_reason(error, "PEER_CONNECTION_NOT_FOUND")) {
        co_return;
      }
      // With a limit of 5, failures one to five each pause and read again, and the sixth gives up.
      if (++failures > kMaxCandidateReadFailures) {
        base::log::info(kLog, "the session's later candidates were not read", {{"error", error.text()}});
        co_return;
      }
      co_await base::sleep(unavailable_pause(error));
      continue;
    }
    failures = 0;
    // The answer is taken as the whole list from the start: with 3 known and 5 read, entries 3 and
    // 4 are sent on. A list that is no longer than before leaves the count alone.
    const bool news = read->candidates.size() > known;
    if (news) {
      const std::vector<norla::v1::IceCandidate> fresh(read->candidates.begin() + static_cast<std::ptrdiff_t>(known),
                                                       read->candidates.end());
      send_remote_candidates(*signaling, participant_id, id.bytes(), fresh);
      known = read->candidates.size();
    }
    complete = read->candidates_complete;
    if (!complete && !news) co_await base::sleep(kEmptyCandidateReadPause);
  }
}

}  // namespace desktop::session
