#pragma once

// Test-only: offers of in-memory PeerConnections, and the service's signing
// of participant authorizations.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "desktop/session/participant/offers.h"
#include "norla/v1/participant.h"
#include "virtualdesktop/peer/link/testing/fake_link.h"

namespace desktop::session::testing {

// Each offer is a FakeLink whose description carries a fingerprint; the
// offers are numbered in their text ("offer-1", ...). `fail_with` makes
// every offer fail with that text instead.
class FakeOfferMaker final : public OfferMaker {
 public:
  base::Task<base::Result<LocalOffer, std::string>> make_offer(
      virtualdesktop::peer::RtcConfiguration config) const override;

  std::optional<std::string> fail_with;

  std::size_t made() const;
  std::vector<std::shared_ptr<virtualdesktop::peer::testing::FakeLink>> links() const;
  std::vector<virtualdesktop::peer::RtcConfiguration> configurations() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<virtualdesktop::peer::testing::FakeLink>> links_;
  mutable std::vector<virtualdesktop::peer::RtcConfiguration> configs_;
};

// The service's side of the participant authorization.
class ServiceSigner {
 public:
  ServiceSigner();

  static constexpr std::string_view kIssuer = "https://norla.test";
  static constexpr std::string_view kKeyId = "key-1";

  norla::v1::SigningKey signing_key() const;
  // An authorization issued at `issued_at` and valid for `lifetime`.
  norla::v1::SignedMessage authorize(std::int64_t participant_id, const std::string& machine_id,
                                     const std::string& session_id, std::span<const std::uint8_t> participant_key,
                                     std::chrono::system_clock::time_point issued_at,
                                     std::chrono::seconds lifetime = std::chrono::seconds(300)) const;
  // The peer authorization of one PeerConnection, for 20 seconds from `now`,
  // binding the two DTLS fingerprints and the participant's authorization.
  norla::v1::SignedMessage authorize_peer_connection(std::int64_t participant_id, const std::string& machine_id,
                                                     const std::string& session_id,
                                                     std::span<const std::uint8_t> peer_connection_id,
                                                     std::uint8_t participant_fingerprint_fill,
                                                     std::uint8_t agent_fingerprint_fill,
                                                     std::span<const std::uint8_t> participant_authorization,
                                                     std::chrono::system_clock::time_point now) const;

 private:
  crypto::Ed25519KeyPair key_;
};

}  // namespace desktop::session::testing
