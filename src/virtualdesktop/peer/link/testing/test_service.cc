/*
 * Issues signed peer authorizations under an Ed25519 key generated for each service object, and
 * builds the trust object that holds the matching public key. A Grant becomes a record with
 * absolute times, which is encoded, signed and, when needed, wrapped as a Signal. Record times and
 * the trust object draw on the same clock, so a test that moves it moves both.
 */
#include "virtualdesktop/peer/link/testing/test_service.h"

#include <vector>

#include "crypto/scoped_signing.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"
#include "virtualdesktop/peer/trust/service_keys.h"

namespace virtualdesktop::peer::testing {

namespace {

template <std::size_t N>
base::Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return base::Bytes::copy_from(std::span<const std::uint8_t>(a));
}

}  // namespace

TestService::TestService(std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)), key_(crypto::Ed25519KeyPair::generate()) {
  // The key is listed under kKeyId, the id that sign writes into its results; the two must stay
  // equal for a lookup by id to find it.
  std::vector<DecodedSigningKey> keys{{std::string(kKeyId), bytes_of(key_.public_key())}};
  auto slot = std::make_shared<ServiceKeysSlot>(build_service_keys(std::string(kIssuer), keys));
  trust_ = std::make_shared<ServiceTrust>(std::string(kIssuer), std::move(slot), std::make_shared<ServiceClock>(clock_));
}

tv1::PeerAuthorization TestService::authorization(const Grant& g) const {
  // Read once and cut to whole seconds, so the three times share one base: at 1000.9 s a 20 s
  // lease gives an issue time of 1000 and a lease end of 1020.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch());
  auto at = [&](std::chrono::seconds offset) {
    decltype(tv1::PeerAuthorization::issued_at)::value_type ts;
    ts.seconds = (now + offset).count();
    return ts;
  };
  tv1::PeerAuthorization a;
  a.issuer = std::string(kIssuer);
  a.machine_id = std::string(kMachine);
  a.session_id = std::string(kSession);
  a.participant_id = g.participant_id;
  a.peer_connection_id = bytes_of(g.id);
  a.participant_fingerprint_sha256 = bytes_of(g.participant_fingerprint);
  a.agent_fingerprint_sha256 = bytes_of(g.agent_fingerprint);
  a.participant_authorization_sha256 = bytes_of(g.participant_digest);
  a.issued_at = at(std::chrono::seconds(0));
  a.expires_at = at(g.expiry);
  a.lease_expires_at = at(g.lease);
  return a;
}

tv1::SignedPeerAuthorization TestService::sign(const tv1::PeerAuthorization& authorization) const {
  tv1::SignedPeerAuthorization s;
  s.key_id = std::string(kKeyId);
  s.authorization = authorization.encode();
  // Signs the very bytes stored in the result, joined with the scope, so a record changed
  // afterwards has to be signed again.
  const auto signature = key_.sign(crypto::scoped_signing_message(kPeerAuthorizationScope, s.authorization).span());
  s.signature = bytes_of(signature);
  return s;
}

Signal authorization_signal(const PeerConnectionId& id, std::uint64_t participant_id,
                            tv1::SignedPeerAuthorization authorization) {
  // The third field, where connect puts an RtcConfiguration for the offer, stays empty for an
  // authorization.
  return Signal{peer_connection_id_bytes(id), participant_id, std::nullopt,
                SignalBody{SignalBody::SignedAuthorization{std::move(authorization)}}};
}

}  // namespace virtualdesktop::peer::testing
