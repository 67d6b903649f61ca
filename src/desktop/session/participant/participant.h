#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/task.h"
#include "base/watch.h"
#include "desktop/session/participant/end_reason.h"
#include "desktop/session/participant/offers.h"
#include "desktop/session/participant/participant_api.h"
#include "desktop/session/participant/participant_error.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/trust/authorization.h"
#include "virtualdesktop/peer/trust/participant_signer.h"
#include "virtualdesktop/peer/trust/service_trust.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// How long a join waits for the transport connection to come up.
inline constexpr auto kConnectionTimeout = std::chrono::seconds(40);

// A joined participant of a remote session: the session side opens and
// accepts its channels through `connection`, signs with `signer`, learns of
// its end through `end_reason`, and finally hands it to `leave_participant`.
// Releasing it stops its three tasks, closes its signaling and closes the
// transport connection; the key's secret is wiped with its last holder.
class Participant {
 public:
  Participant() = default;
  Participant(Participant&& o) noexcept = default;
  Participant& operator=(Participant&& o) noexcept;
  ~Participant() { release(); }

  virtualdesktop::peer::VerifiedAuthorization authorization;
  // The participant task, the lease renewal, the first candidate exchange.
  std::vector<base::JoinHandle<void>> tasks;
  std::shared_ptr<const ParticipantApi> api;
  std::string session_id;
  std::shared_ptr<virtualdesktop::transport::Connection> connection;
  // Channels the peer opened; the session side accepts or refuses each.
  base::Receiver<virtualdesktop::transport::IncomingChannel> incoming_channels;
  base::WatchReceiver<EndReason> end_reason;
  std::shared_ptr<virtualdesktop::peer::ServiceClock> service_clock;
  std::shared_ptr<virtualdesktop::peer::Signaling> signaling;
  std::shared_ptr<EndReasonSender> end_reason_sender;
  std::int64_t participant_id = 0;
  std::shared_ptr<virtualdesktop::peer::ParticipantSigner> signer;

 private:
  void release();
};

// What a join needs besides the service calls: the offers of its
// PeerConnections, the session and machine it joins, the session's channel
// catalogue and the machine's public key as the service listed it.
struct JoinRequest {
  std::shared_ptr<const ParticipantApi> api;
  std::shared_ptr<const OfferMaker> offers;
  std::string session_id;
  std::string machine_id;
  std::shared_ptr<const virtualdesktop::transport::ChannelTypeRegistry> channel_types;
  std::array<std::uint8_t, 32> machine_key{};
};

// Makes this client a participant of an opened session: creates it at the
// service with a fresh key and a WebRTC offer (retrying while the session is
// unavailable or the PeerConnection was aborted, at most 30 creations),
// checks the authorization the service signs for it, brings up the peer
// link, starts the participant's tasks and waits at most 40 seconds for the
// transport connection.
base::Task<base::Result<Participant, ParticipantError>> join_participant(JoinRequest request);

// Ends the participation: marks the participant ended (without a text) and
// asks the service to delete it. Best effort: a failure is only logged,
// since the lease ends the participant anyway. Releases the participant.
base::Task<void> leave_participant(Participant participant);

}  // namespace desktop::session
