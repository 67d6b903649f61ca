#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.h"
#include "desktop/session/participant/participant_api.h"
#include "norla/v1/peer_connection.h"
#include "virtualdesktop/peer/link/signaling.h"

namespace desktop::session {

// Reads that fail in a row before the exchange gives up.
inline constexpr std::uint32_t kMaxCandidateReadFailures = 5;
// The pause after a read that brought nothing new. A service that holds a
// read until something new comes answers late anyway and loses nothing by
// it; one that answers at once would otherwise be asked again and again as
// fast as the network allows.
inline constexpr auto kEmptyCandidateReadPause = std::chrono::milliseconds(500);

// Fetches the agent's later ICE candidates of one PeerConnection from the
// service (the creating answer's candidates were handed over already) and
// gives each new one to the signaling, until the service says the list is
// complete, the PeerConnection or the participant is gone, or six reads in a
// row have failed.
base::Task<void> run_candidate_exchange(std::shared_ptr<const ParticipantApi> api, std::string session_id,
                                        std::int64_t participant_id, norla::v1::PeerConnection peer_connection,
                                        std::shared_ptr<virtualdesktop::peer::Signaling> signaling);

}  // namespace desktop::session
