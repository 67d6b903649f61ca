/*
 * Exercises the peer authorization check against a fixed service time and a separate fixed
 * monotonic time. The fixture holds a matching scope and a valid authorization with a 21-second
 * lease; tests alter one or two fields, sign the result and compare the error text. The scope
 * borrows the fixture's arrays, and the trust reads its keys through a shared slot, so tests can
 * change either between two checks. Oversized input is built by hand at the wire level, since its
 * size must be exact to the byte.
 */
#include "virtualdesktop/peer/trust/peer_authorization.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/manual_clock.h"
#include "virtualdesktop/peer/trust/sha256.h"
#include "virtualdesktop/peer/trust/testing/service_signer.h"

namespace virtualdesktop::peer {
namespace {

using Timestamp = ::google::protobuf::Timestamp;
constexpr std::int64_t kNowSeconds = 1'800'000'000;
const WallTime kNow{kNowSeconds * WallTime::kTicksPerSecond + WallTime::kUnixEpoch};
// An arbitrary point unrelated to kNow, so an expected deadline can only be met by reckoning from
// the monotonic argument.
const auto kMonotonicNow = base::Clock::time_point(std::chrono::hours(5));

Timestamp at(std::int64_t seconds_from_now, std::int32_t nanos = 0) { return {kNowSeconds + seconds_from_now, nanos}; }

// Makes digests and ids of a chosen length whose content is easy to tell apart; the check looks
// only at the length of the fingerprints.
base::Bytes filled(std::size_t n, std::uint8_t b) { return base::Bytes::copy_from(std::vector<std::uint8_t>(n, b)); }

// Declaration order matters: the slot is built from `service`, the trust from the slot, and the
// scope points into the two arrays declared before it.
class VerifyPeerAuthorization : public ::testing::Test {
 protected:
  testing::ServiceSigner service;
  // Kept as a member as well as handed to the trust, so that a test can replace the keys behind a
  // trust that already exists.
  std::shared_ptr<ServiceKeysSlot> slot = std::make_shared<ServiceKeysSlot>(service.keys("https://id.example"));
  ServiceTrust trust{"https://id.example", slot,
                     std::make_shared<ServiceClock>(std::make_shared<base::testing::ManualClock>())};
  std::array<std::uint8_t, 16> peer_connection_id{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                                  0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  // Stands for the digest of the participant's session authorization; the check only compares it,
  // so the hash of any bytes will do.
  std::array<std::uint8_t, 32> digest = sha256(std::vector<std::uint8_t>{'a'});
  PeerAuthorizationScope scope{.machine_id = "machine-1",
                               .session_id = "session-1",
                               .peer_connection_id = peer_connection_id,
                               .participant_id = 7,
                               .participant_authorization_sha256 = digest};

  // The lease runs from -1 s to 20 s, which is 21 s and below the limit of 30, and ends long
  // before the expiry. Edits to one of these times can therefore break a single rule at a time.
  tv1::PeerAuthorization valid() const {
    tv1::PeerAuthorization a;
    a.issuer = "https://id.example";
    a.machine_id = "machine-1";
    a.session_id = "session-1";
    a.participant_id = 7;
    a.peer_connection_id = base::Bytes::copy_from(peer_connection_id);
    a.participant_fingerprint_sha256 = filled(32, 0xa1);
    a.agent_fingerprint_sha256 = filled(32, 0xa2);
    a.participant_authorization_sha256 = base::Bytes::copy_from(digest);
    a.issued_at = at(-1);
    a.expires_at = at(3600);
    a.lease_expires_at = at(20);
    return a;
  }
  // The bytes are signed as given, so a truncated or padded authorization still gets past the
  // signature check.
  tv1::SignedPeerAuthorization sign(const base::Bytes& bytes) const {
    return {service.key_id, bytes, service.sign(kPeerAuthorizationScope, bytes)};
  }
  // The error text, or "ok".
  std::string check(const tv1::SignedPeerAuthorization& s) const {
    auto r = verify_peer_authorization(s, trust, scope, kNow, kMonotonicNow);
    return r ? "ok" : r.error().text();
  }
  std::string check(const tv1::PeerAuthorization& a) const { return check(sign(a.encode())); }
};

TEST_F(VerifyPeerAuthorization, TheRecordAndItsLeaseDeadlineOnTheMonotonicClock) {
  auto a = valid();
  // The 500 ns show that the fraction of a second survives both the conversion to ticks and the
  // step to the monotonic clock.
  a.lease_expires_at = at(20, 500);
  const auto signed_authorization = sign(a.encode());
  auto r = verify_peer_authorization(signed_authorization, trust, scope, kNow, kMonotonicNow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->peer_connection_id, peer_connection_id);
  EXPECT_EQ(base::Bytes::copy_from(r->participant_fingerprint_sha256), a.participant_fingerprint_sha256);
  EXPECT_EQ(base::Bytes::copy_from(r->agent_fingerprint_sha256), a.agent_fingerprint_sha256);
  EXPECT_EQ(r->participant_authorization_sha256, digest);
  // The digest covers the encoded bytes that were signed, not a fresh encoding of the decoded
  // message.
  EXPECT_EQ(r->authorization_sha256, sha256(signed_authorization.authorization));
  EXPECT_EQ(r->expires_at, *wall_time_from_timestamp(a.expires_at));
  EXPECT_EQ(r->lease_expires_at, *wall_time_from_timestamp(a.lease_expires_at));
  // 20 s and 500 ns after the service now: the same after the monotonic now,
  // whatever the wall clock does later.
  EXPECT_EQ(r->lease_deadline, kMonotonicNow + std::chrono::seconds(20) + std::chrono::nanoseconds(500));
}

// Each case edits its own fresh copy of valid(). The cases with two faults show which check comes
// first: scope before lease, and lease before fingerprint.
TEST_F(VerifyPeerAuthorization, ChecksInOrder) {
  using Edit = std::function<void(tv1::PeerAuthorization&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string_view expected;
  } cases[] = {
      {"issuer", [](auto& a) { a.issuer = "https://other.example"; }, "not authorized: authorization scope"},
      {"machine", [](auto& a) { a.machine_id = "machine-2"; }, "not authorized: authorization scope"},
      {"session", [](auto& a) { a.session_id = "Session-1"; }, "not authorized: authorization scope"},
      {"participant", [](auto& a) { a.participant_id = 8; }, "not authorized: authorization scope"},
      {"other peer connection",
       [](auto& a) { a.peer_connection_id = filled(16, 0x10); },
       "not authorized: authorization scope"},
      {"15-byte peer connection id",
       [](auto& a) { a.peer_connection_id = a.peer_connection_id.slice(0, 15); },
       "not authorized: authorization scope"},
      {"another session authorization",
       [](auto& a) { a.participant_authorization_sha256 = filled(32, 0); },
       "not authorized: authorization scope"},
      {"31-byte digest",
       [](auto& a) { a.participant_authorization_sha256 = a.participant_authorization_sha256.slice(0, 31); },
       "not authorized: authorization scope"},
      {"no lease end", [](auto& a) { a.lease_expires_at.reset(); }, "not authorized: time"},
      {"year 10000", [](auto& a) { a.expires_at = Timestamp{253'402'300'800, 0}; }, "not authorized: time"},
      {"last second of 9999",
       [](auto& a) { a.expires_at = Timestamp{253'402'300'799, 999'999'999}; },
       "ok"},
      {"negative seconds", [](auto& a) { a.issued_at = Timestamp{-1, 0}; }, "not authorized: time"},
      {"nanos 1e9", [](auto& a) { a.issued_at = at(-1, 1'000'000'000); }, "not authorized: time"},
      {"lease of 30 s", [](auto& a) { a.lease_expires_at = at(29); }, "ok"},
      {"lease of 30 s and 100 ns", [](auto& a) { a.lease_expires_at = at(29, 100); }, "not authorized: lease"},
      {"lease of 0", [](auto& a) { a.lease_expires_at = a.issued_at; }, "not authorized: lease"},
      {"lease ends before issue",
       [](auto& a) {
         // An issue time 5 s ahead is still allowed and the lease end lies after now, so the
         // negative length of -4 s is the only fault.
         a.issued_at = at(5);
         a.lease_expires_at = at(1);
       },
       "not authorized: lease"},
      {"issued 5 s ahead",
       [](auto& a) {
         // Exactly at the allowance; the lease of 15 s is otherwise ordinary.
         a.issued_at = at(5);
         a.lease_expires_at = at(20);
       },
       "ok"},
      {"issued 6 s ahead",
       [](auto& a) {
         // One second beyond the allowance. The lease is 14 s long and ends before the expiry, so
         // only the issue time can cause the refusal.
         a.issued_at = at(6);
         a.lease_expires_at = at(20);
       },
       "not authorized: lease"},
      {"lease ends at the expiry", [](auto& a) { a.expires_at = at(20); }, "ok"},
      {"lease ends after the expiry", [](auto& a) { a.expires_at = at(19); }, "not authorized: lease"},
      {"lease ends now",
       [](auto& a) {
         // A lease of 10 s has a good length, but its end must lie strictly after now.
         a.issued_at = at(-10);
         a.lease_expires_at = at(0);
       },
       "not authorized: lease"},
      {"31-byte agent fingerprint",
       [](auto& a) { a.agent_fingerprint_sha256 = a.agent_fingerprint_sha256.slice(0, 31); },
       "not authorized: fingerprint"},
      {"no participant fingerprint", [](auto& a) { a.participant_fingerprint_sha256 = {}; },
       "not authorized: fingerprint"},
      {"31-byte fingerprint and a lapsed lease",
       [](auto& a) {
         // The lease has lapsed as well, and it is checked before the fingerprint lengths.
         a.agent_fingerprint_sha256 = a.agent_fingerprint_sha256.slice(0, 31);
         a.lease_expires_at = at(0);
       },
       "not authorized: lease"},
      {"31-byte fingerprint and another machine",
       [](auto& a) {
         // The identity is compared before the fingerprints are looked at, so the machine decides
         // the result.
         a.agent_fingerprint_sha256 = a.agent_fingerprint_sha256.slice(0, 31);
         a.machine_id = "machine-2";
       },
       "not authorized: authorization scope"},
  };
  for (const auto& c : cases) {
    tv1::PeerAuthorization a = valid();
    c.edit(a);
    EXPECT_EQ(check(a), c.expected) << c.name;
  }
}

// Follows the early stages in turn: size, signature, encoding, and then the size limit and the
// caller's scope. Everything but the empty message starts from the same valid bytes.
TEST_F(VerifyPeerAuthorization, SizeScopeSignatureAndEncoding) {
  const base::Bytes bytes = valid().encode();
  // Empty: refused before any signature work, whatever the key id.
  EXPECT_EQ(check(tv1::SignedPeerAuthorization{"unknown", {}, {}}), "not authorized: authorization scope");
  auto plain = sign(bytes);
  // Signed with the right key but over the bare bytes, without binding the signature to the scope
  // name.
  plain.signature = base::Bytes::copy_from(service.key.sign(bytes));
  EXPECT_EQ(check(plain), "not authorized: authorization signature");
  auto unknown_key = sign(bytes);
  // Bytes and signature stay good; only the id under which the key is looked up is wrong.
  unknown_key.key_id = "k2";
  EXPECT_EQ(check(unknown_key), "not authorized: authorization signature");
  // Cut before signing, so the signature verifies and the failure comes from decoding.
  EXPECT_EQ(check(sign(bytes.slice(0, bytes.size() - 1))), "not authorized: authorization encoding");

  // A 65,537-byte authorization: an unknown field pads a valid one.
  base::BytesMut big;
  // Protobuf decoders skip unknown fields, so padding appended after a valid message changes its
  // size and not its known fields.
  big.append(bytes);
  // The fixed 4 bytes hold only while the length needs three varint bytes, that is, from 16,384 to
  // 2,097,151.
  const std::size_t pad = 65537 - bytes.size() - 4;  // tag (1) + 3-byte length + bytes
  big.push_back(0x7a);                               // field 15, length-delimited
  // A varint carries seven bits per byte, lowest first, with the high bit set while more follow. A
  // pad of 65,233 would be written as d1 fd 03: 81 + 125 * 128 + 3 * 16,384.
  big.push_back(static_cast<std::uint8_t>(0x80 | (pad & 0x7f)));
  big.push_back(static_cast<std::uint8_t>(0x80 | ((pad >> 7) & 0x7f)));
  big.push_back(static_cast<std::uint8_t>(pad >> 14));
  big.extend(pad);
  const base::Bytes big_bytes = std::move(big).freeze();
  // Confirms the length arithmetic above; if it were off, the two boundary checks below would test
  // the wrong sizes.
  ASSERT_EQ(big_bytes.size(), 65537u);
  // 65,536 bytes pass the size check and are read (a truncated field here).
  EXPECT_EQ(check(sign(big_bytes.slice(0, 65536))), "not authorized: authorization encoding");
  // The message is complete and well signed, so the refusal comes from its size, which reports the
  // scope detail.
  EXPECT_EQ(check(sign(big_bytes)), "not authorized: authorization scope");

  // The caller's own scope must be whole.
  auto good = sign(bytes);
  // The signed authorization stays the same from here on and only the caller's side changes. Each
  // fault is undone before the next, so the second refusal comes from the short id alone.
  scope.participant_id = 0;
  EXPECT_EQ(check(good), "not authorized: authorization scope");
  scope.participant_id = 7;
  scope.peer_connection_id = std::span(peer_connection_id).first(15);
  EXPECT_EQ(check(good), "not authorized: authorization scope");
}

// The trust is not rebuilt here: it must see the replacement through the slot it shares with the
// fixture.
TEST_F(VerifyPeerAuthorization, RenewedKeysReplaceTheOldOnes) {
  const auto first = sign(valid().encode());
  EXPECT_EQ(check(first), "ok");
  testing::ServiceSigner renewed{.key_id = "k2"};
  slot->replace(renewed.keys("https://id.example"));
  // The same signed bytes that passed a moment ago now fail, since the new set has no key that
  // verifies them.
  EXPECT_EQ(check(first), "not authorized: authorization signature");
  const base::Bytes bytes = valid().encode();
  // The content is that of the first authorization, so acceptance here depends only on the new id
  // and key.
  EXPECT_EQ(check(tv1::SignedPeerAuthorization{"k2", bytes, renewed.sign(kPeerAuthorizationScope, bytes)}), "ok");
}

}  // namespace
}  // namespace virtualdesktop::peer
