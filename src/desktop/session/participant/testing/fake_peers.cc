/*
 * Gives tests offers backed by in-memory links, and authorizations signed with an Ed25519 key. The
 * offer maker records each configuration and each link it creates under one mutex, and its
 * accessors return copies taken under that mutex. The signer fills in a protobuf message, encodes
 * it, signs the bytes under a scope named after the message type, and returns the same bytes with
 * the signature. Its signing_key gives the matching public key under the key id that the signed
 * messages carry.
 */
#include "desktop/session/participant/testing/fake_peers.h"

#include "base/base64.h"
#include "crypto/scoped_signing.h"
#include "marquen/norla/control/v1/control.pb.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/trust/sha256.h"

namespace desktop::session::testing {

namespace peer = virtualdesktop::peer;

base::Task<base::Result<LocalOffer, std::string>> FakeOfferMaker::make_offer(peer::RtcConfiguration config) const {
  std::size_t n;
  {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so configurations() includes failed attempts while made()
    // counts only offers that succeeded.
    configs_.push_back(config);
    if (fail_with) co_return base::make_unexpected(*fail_with);
    // With no links yet this gives 1, hence "offer-1". A failed attempt adds no link and so uses
    // up no number.
    n = links_.size() + 1;
  }
  auto made = peer::testing::FakeLink::create();
  // The first line tells offers apart, but the fingerprint is 0xA1 in each of them. An
  // authorization for such an offer needs 0xA1 as its participant fill.
  const std::string sdp = "offer-" + std::to_string(n) + "\n" + peer::testing::sdp_with_fingerprint(0xA1);
  std::vector<peer::PeerConnectionEvent> kept;
  kept.push_back({peer::PeerConnectionEvent::LocalDescription{sdp, true}});
  {
    std::lock_guard lock(mu_);
    // Ownership is shared with the offer, so a test can still inspect the link after the offer has
    // been consumed.
    links_.push_back(made.link);
  }
  co_return LocalOffer{sdp, made.link, std::move(made.events), std::move(kept)};
}

std::size_t FakeOfferMaker::made() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

std::vector<std::shared_ptr<peer::testing::FakeLink>> FakeOfferMaker::links() const {
  std::lock_guard lock(mu_);
  return links_;
}

std::vector<peer::RtcConfiguration> FakeOfferMaker::configurations() const {
  std::lock_guard lock(mu_);
  return configs_;
}

// Each signer has its own key, so its signatures verify only against signing_key() of the same
// instance.
ServiceSigner::ServiceSigner() : key_(crypto::Ed25519KeyPair::generate()) {}

namespace {

::google::protobuf::norla_pb::Timestamp stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Splits one nanosecond count into two parts: 1700000000000000005 becomes 1700000000 seconds and
  // 5 nanos.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  return {ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000)};
}

}  // namespace

norla::v1::SignedMessage ServiceSigner::authorize_peer_connection(
    std::int64_t participant_id, const std::string& machine_id, const std::string& session_id,
    std::span<const std::uint8_t> peer_connection_id, std::uint8_t participant_fingerprint_fill,
    std::uint8_t agent_fingerprint_fill, std::span<const std::uint8_t> participant_authorization,
    std::chrono::system_clock::time_point now) const {
  ::marquen::norla::transport::v1::PeerAuthorization a;
  a.issuer = std::string(kIssuer);
  a.machine_id = machine_id;
  a.session_id = session_id;
  a.participant_id = static_cast<std::uint64_t>(participant_id);
  a.peer_connection_id = base::Bytes::copy_from(peer_connection_id);
  a.participant_fingerprint_sha256 = base::Bytes::copy_from(peer::testing::fingerprint_of(participant_fingerprint_fill));
  a.agent_fingerprint_sha256 = base::Bytes::copy_from(peer::testing::fingerprint_of(agent_fingerprint_fill));
  // Only the hash is carried, so the caller must pass exactly the bytes that the checking side
  // will hash.
  a.participant_authorization_sha256 = base::Bytes::copy_from(peer::sha256(participant_authorization));
  a.issued_at = stamp(now);
  a.expires_at = stamp(now + std::chrono::seconds(20));
  // The lease ends at the same instant as the authorization, so a test cannot see one lapse before
  // the other.
  a.lease_expires_at = stamp(now + std::chrono::seconds(20));
  const base::Bytes message = a.encode();
  // The scope differs from the one in authorize(), so a signature over one kind of message does
  // not verify as the other.
  const auto signature =
      key_.sign(crypto::scoped_signing_message("marquen.norla.transport.v1.PeerAuthorization", message));
  return {std::string(kKeyId), message, base::Bytes::copy_from(signature)};
}

norla::v1::SigningKey ServiceSigner::signing_key() const {
  return {std::string(kKeyId), base::encode_base64(key_.public_key())};
}

norla::v1::SignedMessage ServiceSigner::authorize(std::int64_t participant_id, const std::string& machine_id,
                                                  const std::string& session_id,
                                                  std::span<const std::uint8_t> participant_key,
                                                  std::chrono::system_clock::time_point issued_at,
                                                  std::chrono::seconds lifetime) const {
  ::marquen::norla::control::v1::Authorization a;
  a.issuer = std::string(kIssuer);
  a.machine_id = machine_id;
  a.session_id = session_id;
  a.participant_id = static_cast<std::uint64_t>(participant_id);
  a.client_name = "marquen-norla-desktop";
  a.participant_public_key = base::Bytes::copy_from(participant_key);
  a.issued_at = stamp(issued_at);
  // An `issued_at` of 1000 seconds with the default lifetime expires at 1300. To get an expired
  // authorization, a test passes an `issued_at` further back than the lifetime.
  a.expires_at = stamp(issued_at + lifetime);
  const base::Bytes message = a.encode();
  // Signs the encoded bytes that are returned below; encoding the message a second time could not
  // be relied on to match.
  const auto signature = key_.sign(crypto::scoped_signing_message("marquen.norla.control.v1.Authorization", message));
  return {std::string(kKeyId), message, base::Bytes::copy_from(signature)};
}

}  // namespace desktop::session::testing
