#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "virtualdesktop/peer/link/peer_connection.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/peer/rtc_configuration.h"

namespace desktop::session {

// A new PeerConnection with its local offer, waiting for the service to name
// it: the offer's text, the connection not yet started, its event queue, and
// the events it reported before the offer (and the offer's own), in order.
struct LocalOffer {
  std::string sdp;
  std::shared_ptr<virtualdesktop::peer::NativeLink> link;
  base::Receiver<virtualdesktop::peer::PeerConnectionEvent> events;
  std::vector<virtualdesktop::peer::PeerConnectionEvent> kept;

  // Closes the PeerConnection; for an offer that will not be started.
  void close() const {
    if (link) link->close();
  }
};

// How long a new PeerConnection may take to make its offer.
inline constexpr auto kOfferTimeout = std::chrono::seconds(15);

// Makes the participant's PeerConnections: this side opens the lanes and
// offers. Fails with the native layer's text, "the PeerConnection failed",
// "events ended" or "no offer" (after 15 s); a PeerConnection that made no
// offer is closed.
class OfferMaker {
 public:
  virtual ~OfferMaker() = default;
  virtual base::Task<base::Result<LocalOffer, std::string>> make_offer(
      virtualdesktop::peer::RtcConfiguration config) const = 0;
};

// Offers of real WebRTC peer connections, whose tasks run on `executor`.
std::shared_ptr<const OfferMaker> make_native_offer_maker(base::Executor executor,
                                                          virtualdesktop::peer::NativePeerConnector connector);

}  // namespace desktop::session
