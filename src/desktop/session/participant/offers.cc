/*
 * Makes offers for new PeerConnections through the native connector. The connection is created
 * with its lanes and its events are read until the offer appears, the connection reports an error
 * or the time runs out. On success the LocalOffer carries the text, the link, the event queue and
 * the events already read; on failure the link is closed and only a text comes back.
 */
#include "desktop/session/participant/offers.h"

#include <utility>

#include "base/race.h"
#include "virtualdesktop/peer/link/signaling.h"

namespace desktop::session {

namespace peer = virtualdesktop::peer;

namespace {

class NativeOfferMaker final : public OfferMaker {
 public:
  NativeOfferMaker(base::Executor executor, peer::NativePeerConnector connector)
      : executor_(std::move(executor)), connector_(std::move(connector)) {}

  base::Task<base::Result<LocalOffer, std::string>> make_offer(peer::RtcConfiguration config) const override {
    return make(executor_, connector_, std::move(config));
  }

 private:
  // Static with by-value parameters, so the running task holds its own executor and connector and
  // doesn't depend on the maker staying alive.
  static base::Task<base::Result<LocalOffer, std::string>> make(base::Executor executor,
                                                                peer::NativePeerConnector connector,
                                                                peer::RtcConfiguration config) {
    auto parts = connector.create(executor, /*create_lanes=*/true, config);
    if (!parts) co_return base::make_unexpected(parts.error().text);
    LocalOffer offer;
    // The link is set before the wait, so that close() below has something to close.
    offer.link = peer::native_link(parts->connection);
    offer.events = std::move(parts->events);
    auto watched = co_await base::timeout(kOfferTimeout, peer::watch_peer_connection(offer.events, offer.kept));
    // Two layers: an empty outer value means the timeout passed, giving "no offer"; an inner error
    // brings its own text.
    if (!watched || !*watched) {
      offer.close();
      co_return base::make_unexpected(watched ? (*watched).error().text : std::string("no offer"));
    }
    offer.sdp = std::move(**watched);
    co_return offer;
  }

  base::Executor executor_;
  peer::NativePeerConnector connector_;
};

}  // namespace

std::shared_ptr<const OfferMaker> make_native_offer_maker(base::Executor executor,
                                                          peer::NativePeerConnector connector) {
  return std::make_shared<NativeOfferMaker>(std::move(executor), std::move(connector));
}

}  // namespace desktop::session
