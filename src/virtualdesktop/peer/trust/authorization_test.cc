/*
 * Exercises the session authorization check with messages signed by a test service key at a fixed
 * time. The fixture supplies a valid authorization, and a test bends one part of it, signs the
 * result and compares the error text, with "ok" standing for success. Edits made before signing
 * reach the field checks, while edits made to the signed message afterwards stop at the signature.
 * Cases with two faults at once pin down the order of the checks.
 */
#include "virtualdesktop/peer/trust/authorization.h"

#include <gtest/gtest.h>

#include <functional>

#include "virtualdesktop/peer/trust/sha256.h"
#include "virtualdesktop/peer/trust/testing/service_signer.h"

namespace virtualdesktop::peer {
namespace {

using Timestamp = ::google::protobuf::Timestamp;
constexpr std::int64_t kNowSeconds = 1'800'000'000;
// WallTime counts ticks from its own epoch, so the Unix seconds are scaled first and then shifted
// by kUnixEpoch.
const WallTime kNow{kNowSeconds * WallTime::kTicksPerSecond + WallTime::kUnixEpoch};

// Nothing is normalised here, so out-of-range nanos such as -1 or 1e9 reach the code under test as
// given.
Timestamp at(std::int64_t seconds_from_now, std::int32_t nanos = 0) { return {kNowSeconds + seconds_from_now, nanos}; }

// The members depend on their order: `keys` is built from `service`, which must therefore be
// declared first. The values in `expected` match those in valid(), so an unedited authorization
// passes.
class VerifyAuthorization : public ::testing::Test {
 protected:
  testing::ServiceSigner service;
  ServiceKeys keys = service.keys("https://id.example");
  ExpectedAuthorization expected{.participant_id = 7, .machine_id = "machine-1", .session_id = "session-1"};
  crypto::Ed25519KeyPair participant = crypto::Ed25519KeyPair::generate();

  // Issued 10 s ago and expiring in 600 s, it lies well inside the window without needing the
  // clock tolerance. A test that moves one end must keep the other in mind, or the lifetime check
  // fires first.
  cv1::Authorization valid() const {
    cv1::Authorization a;
    a.issuer = "https://id.example";
    a.machine_id = "machine-1";
    a.session_id = "session-1";
    a.participant_id = 7;
    a.client_name = "marquen-norla-desktop";
    a.participant_public_key = base::Bytes::copy_from(participant.public_key());
    a.issued_at = at(-10);
    a.expires_at = at(600);
    return a;
  }
  // Signs whatever bytes it is given, so truncated or otherwise undecodable messages can still
  // carry a good signature.
  norla::v1::SignedMessage sign(const base::Bytes& message) const {
    return {service.key_id, message, service.sign(kAuthorizationScope, message)};
  }
  // The error text, or "ok".
  std::string check(const norla::v1::SignedMessage& signed_message) const {
    auto r = verify_authorization(signed_message, keys, expected, kNow);
    return r ? "ok" : r.error().text();
  }
  std::string check(const cv1::Authorization& a) const { return check(sign(a.encode())); }
};

TEST_F(VerifyAuthorization, KeepsWhatItCheckedAndTheDigestOfTheBytesAsReceived) {
  const auto signed_message = sign(valid().encode());
  auto r = verify_authorization(signed_message, keys, expected, kNow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->authorization, valid());
  EXPECT_EQ(r->signed_message, signed_message);
  EXPECT_EQ(r->authorization_sha256, sha256(signed_message.message));
  EXPECT_EQ(r->participant_key(), participant.public_key());
  // The times must come back in WallTime ticks, at the same distances from now that valid() chose
  // in seconds.
  EXPECT_EQ(r->issued_at.ticks, kNow.ticks - 10 * WallTime::kTicksPerSecond);
  EXPECT_EQ(r->expires_at.ticks, kNow.ticks + 600 * WallTime::kTicksPerSecond);

  // No participant expected: any non-zero one passes.
  expected.participant_id.reset();
  EXPECT_EQ(check(valid()), "ok");
}

// Every case starts from a fresh valid(), so edits do not add up. Boundary values come in pairs,
// such as 64 and 65 characters or 300 and 301 seconds, to show which side is still accepted.
TEST_F(VerifyAuthorization, FieldChecksInOrder) {
  using Edit = std::function<void(cv1::Authorization&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string_view expected;
  } cases[] = {
      {"issuer", [](auto& a) { a.issuer = "https://ID.example"; }, "for another issuer"},
      {"machine", [](auto& a) { a.machine_id = "machine-2"; }, "for another machine"},
      {"session", [](auto& a) { a.session_id = "session-1 "; }, "for another session"},
      {"participant", [](auto& a) { a.participant_id = 8; }, "for another connection"},
      {"participant 0", [](auto& a) { a.participant_id = 0; }, "for another connection"},
      {"client label 64", [](auto& a) { a.client_name = std::string(64, 'x'); }, "ok"},
      {"client label 65", [](auto& a) { a.client_name = std::string(65, 'x'); }, "malformed: client label"},
      {"policies distinct",
       [](auto& a) {
         a.policies.push_back({"type.example/A", {}});
         a.policies.push_back({"type.example/B", {}});
       },
       "ok"},
      {"policies repeated",
       [](auto& a) {
         // The values differ and only the type URL repeats, which is enough for a refusal.
         a.policies.push_back({"type.example/A", {}});
         a.policies.push_back({"type.example/A", base::Bytes::copy_from("x")});
       },
       "malformed: policies"},
      {"no expiry", [](auto& a) { a.expires_at.reset(); }, "malformed: time"},
      {"no issue time", [](auto& a) { a.issued_at.reset(); }, "malformed: time"},
      {"nanos 1e9", [](auto& a) { a.issued_at = at(-10, 1'000'000'000); }, "malformed: time"},
      {"negative nanos", [](auto& a) { a.expires_at = at(600, -1); }, "malformed: time"},
      {"negative seconds", [](auto& a) { a.issued_at = Timestamp{-1, 0}; }, "malformed: time"},
      {"beyond the count", [](auto& a) { a.expires_at = Timestamp{std::int64_t{1} << 62, 0}; }, "malformed: time"},
      {"no lifetime", [](auto& a) { a.expires_at = a.issued_at; }, "malformed: lifetime"},
      {"ends before it starts", [](auto& a) { a.expires_at = at(-20); }, "malformed: lifetime"},
      {"issued 300 s ahead", [](auto& a) { a.issued_at = at(300); }, "ok"},
      {"issued 301 s ahead", [](auto& a) { a.issued_at = at(301); }, "not valid yet"},
      {"issued 300 s and 100 ns ahead", [](auto& a) { a.issued_at = at(300, 100); }, "not valid yet"},
      {"expired 300 s ago",
       [](auto& a) {
         // The issue time moves back too: left at -10 s it would lie after the new expiry, and the
         // result would be "malformed: lifetime" instead. The expiry plus 300 s equals now, which
         // still passes.
         a.issued_at = at(-900);
         a.expires_at = at(-300);
       },
       "ok"},
      {"expired 301 s ago",
       [](auto& a) {
         a.issued_at = at(-900);
         a.expires_at = at(-301);
       },
       "expired"},
      {"control only", [](auto& a) { a.control_only = true; }, "the authorization is for another transport"},
      {"expired and control only",
       [](auto& a) {
         // Both faults are present; the expiry wins because the window is checked before the
         // transport.
         a.control_only = true;
         a.issued_at = at(-900);
         a.expires_at = at(-301);
       },
       "expired"},
      {"31-byte key",
       [](auto& a) { a.participant_public_key = a.participant_public_key.slice(0, 31); },
       "malformed: participant key"},
      {"no key", [](auto& a) { a.participant_public_key = {}; }, "malformed: participant key"},
      {"control only with a 31-byte key",
       [](auto& a) {
         // The transport is checked before the key length, so the short key goes unreported.
         a.control_only = true;
         a.participant_public_key = a.participant_public_key.slice(0, 31);
       },
       "the authorization is for another transport"},
  };
  for (const auto& c : cases) {
    cv1::Authorization a = valid();
    c.edit(a);
    EXPECT_EQ(check(a), c.expected) << c.name;
  }
}

TEST_F(VerifyAuthorization, SignatureAndEncoding) {
  // The one good message behind all four broken variants below; each differs from a properly
  // signed message in a single respect.
  const base::Bytes message = valid().encode();
  auto plain = sign(message);
  plain.signature = base::Bytes::copy_from(service.key.sign(message));  // without scope and zero byte
  auto unknown_key = sign(message);
  // The signature itself is good, but the fixture's keys hold nothing under this id.
  unknown_key.key_id = "k2";
  auto short_signature = sign(message);
  // One byte less than the 64 of an Ed25519 signature.
  short_signature.signature = short_signature.signature.slice(0, 63);
  auto other_message = sign(message);
  // Cut after signing, so the signature covers one byte more than the message now has. The
  // truncated message further down is cut before signing and so gets as far as decoding.
  other_message.message = valid().encode().slice(0, message.size() - 1);

  for (const auto& s : {plain, unknown_key, short_signature, other_message}) {
    EXPECT_EQ(check(s), "the signature does not verify");
  }
  // Truncated, and a string that is not UTF-8: both well signed.
  EXPECT_EQ(check(sign(message.slice(0, message.size() - 1))), "malformed: encoding");
  // The byte 0xff never occurs in UTF-8, and a protobuf string field must be UTF-8, so decoding
  // fails although the signature verifies.
  auto not_utf8 = valid();
  not_utf8.display_name = "\xff";
  EXPECT_EQ(check(sign(not_utf8.encode())), "malformed: encoding");
}

TEST_F(VerifyAuthorization, MessagesAbove64KiBAreRefusedUnread) {
  // A well-signed authorization of exactly `size` encoded bytes.
  auto of_size = [&](std::size_t size) {
    cv1::Authorization a = valid();
    // Four bytes are the first estimate for the field's tag and length prefix, since a length from
    // 16,384 to 2,097,151 takes three bytes as a varint. The two loops then correct the estimate
    // one character at a time.
    a.client_instance_id = std::string(size - a.encoded_len() - 4, 'i');
    while (a.encoded_len() < size) a.client_instance_id.push_back('i');
    while (a.encoded_len() > size) a.client_instance_id.pop_back();
    const base::Bytes bytes = a.encode();
    EXPECT_EQ(bytes.size(), size);
    return sign(bytes);
  };
  // The limit itself is accepted and one byte more is refused. Both messages are well signed, so
  // only the size can explain the second result.
  EXPECT_EQ(check(of_size(65536)), "ok");
  EXPECT_EQ(check(of_size(65537)), "the signature does not verify");
}

}  // namespace
}  // namespace virtualdesktop::peer
