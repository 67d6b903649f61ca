/*
 * Tests decisions from the encoded fields up to the signature, using a published Ed25519 key and
 * one fixed request so that digests and signatures can be compared with literals. Ed25519 signing
 * is deterministic, which is why a full signature can be pinned. The signature is also checked
 * with libsodium over bytes assembled in the test, so a mistake shared by the signer and the
 * verifier would still show.
 */
#include "norla/proto/privilege/privilege_decision.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace norla::proto::privilege {
namespace {

using namespace std::chrono;

// Reads two digits at a time; a leftover odd digit is dropped, and std::stoi throws if a pair does
// not start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

crypto::Ed25519KeyPair rfc8032_key() {
  const auto seed = from_hex(kSeedHex);
  return crypto::Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

const std::vector<std::uint8_t> kRequest = from_hex(
    "0a027231120201021a026d31220273312a060880e2cfaa06320608bce2cfaa06382a42077375646f206c73"
    "4a1b0a047375646f1204726f6f741a05616c69636542060a016b120176");
// Falls between the two times encoded in kRequest, 1700000000 and 1700000060 seconds; the extra
// 500 ns give the nanos field a nonzero value to encode.
const auto kDecidedAt = system_clock::time_point(seconds(1700000030) + nanoseconds(500));

// Checks the key pair alone, over an empty message, so that a failure here points at the key code
// and not at the decision format.
TEST(PrivilegeDecisionKey, MatchesRfc8032Test1) {
  const auto k = rfc8032_key();
  EXPECT_EQ(to_hex(k.public_key()), kPublicHex);
  EXPECT_EQ(to_hex(k.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(PrivilegeDecision, ApprovalEncodesDigestFlagAndTimeButNoReason) {
  const auto d = make_privilege_decision(kRequest, true, "ignored on approval", kDecidedAt);
  // Field 1 holds the 32-byte digest and field 2 the approval. Field 3 is a 9-byte timestamp:
  // 1700000030 seconds, then nanos as f4 03, which is 116 + 3 * 128 = 500. No field 4 follows,
  // although a reason was passed.
  EXPECT_EQ(to_hex(d.encode()),
            "0a20093372911929b9fc7057e2eae3b7f080704b7c1f69a8e51bb127dfb67fe77c87"
            "1001"
            "1a09089ee2cfaa0610f403");
}

TEST(PrivilegeDecision, DenialWithoutReasonKeepsOnlyDigestAndTime) {
  const auto d = make_privilege_decision(kRequest, false, "", system_clock::time_point{});
  // Field 3 is written even at the epoch; fields 2 and 4 are left out.
  EXPECT_EQ(to_hex(d.encode()),
            "0a20093372911929b9fc7057e2eae3b7f080704b7c1f69a8e51bb127dfb67fe77c87"
            "1a00");
}

TEST(PrivilegeDecision, DigestCoversEveryRequestByte) {
  auto changed = kRequest;
  changed.push_back(0x78);  // an unknown field 15, varint 0: skipped when decoding
  changed.push_back(0x00);
  EXPECT_NE(make_privilege_decision(kRequest, true, "", kDecidedAt).request_sha256,
            make_privilege_decision(changed, true, "", kDecidedAt).request_sha256);
}

TEST(PrivilegeDecision, TimeBeforeEpochIsZero) {
  // One nanosecond before the epoch is the nearest time that must collapse to zero.
  const auto ts = decision_timestamp(system_clock::time_point(-nanoseconds(1)));
  EXPECT_EQ(ts.seconds, 0);
  EXPECT_EQ(ts.nanos, 0);
  const auto later = decision_timestamp(kDecidedAt + milliseconds(2000));
  EXPECT_EQ(later.seconds, 1700000032);
  EXPECT_EQ(later.nanos, 500);
}

TEST(PrivilegeDecision, DenialReasonIsCutAtCharacters) {
  struct Case {
    std::string reason;
    std::string expected;
  };
  std::string mixed300;
  std::string mixed200;
  for (int i = 0; i < 300; ++i) {
    // Cycles through characters of 1, 2 and 4 bytes. The first 200 take 67 + 134 + 264 = 465
    // bytes, so a limit counted in bytes, or a cut inside a character, would not give mixed200.
    const char* ch = (i % 3 == 0) ? "a" : (i % 3 == 1) ? "\xc3\xa9" : "\xf0\x9f\x98\x80";
    mixed300 += ch;
    if (i < 200) mixed200 += ch;
  }
  std::string wide200;
  // Exactly 200 characters in 600 bytes: text at the limit must come back whole.
  for (int i = 0; i < 200; ++i) wide200 += "\xe7\x9a\x84";
  const Case cases[] = {
      {mixed300, mixed200},
      {wide200, wide200},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_privilege_decision(kRequest, false, c.reason, kDecidedAt).reason, c.expected);
  }
}

TEST(PrivilegeDecisionSignature, SignsScopeZeroAndDecisionBytes) {
  const auto k = rfc8032_key();
  const auto decision = make_privilege_decision(kRequest, true, "", kDecidedAt);
  const auto msg = sign_privilege_decision(decision, k);
  ASSERT_TRUE(msg.has_decision());
  const auto& sd = *msg.decision();
  EXPECT_EQ(sd.decision, decision.encode());
  EXPECT_EQ(to_hex(sd.signature),
            "700d5567837cdfc487dd46360d87ed545cad4162700331f002f154ec2259fb41"
            "23fe68cb8fd670ab86d0cb92ad87d8535c0d62d87725597bb82413e9896cba09");

  // An independent check over the bytes a verifier builds itself.
  std::vector<std::uint8_t> signed_bytes(kDecisionSigningScope.begin(), kDecisionSigningScope.end());
  // Guards the scope text itself: another length would mean that the signed prefix had changed.
  ASSERT_EQ(signed_bytes.size(), 44u);
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), sd.decision.begin(), sd.decision.end());
  // libsodium returns 0 for a valid signature and -1 otherwise.
  EXPECT_EQ(crypto_sign_verify_detached(sd.signature.data(), signed_bytes.data(),
                                        signed_bytes.size(), k.public_key().data()),
            0);
  EXPECT_TRUE(verify_privilege_decision(sd, k.public_key()));
}

TEST(PrivilegeDecisionSignature, VerifyRefusesAlteredDecisionSignatureOrKey) {
  const auto k = rfc8032_key();
  // decision() points into the temporary client message, which is destroyed at the end of this
  // statement, so `good` has to be a copy and not a reference.
  const auto good = *sign_privilege_decision(make_privilege_decision(kRequest, false, "no", kDecidedAt),
                                             k)
                         .decision();
  // Returns a copy with the lowest bit of byte i inverted and leaves the original as it was, so
  // each altered case differs from `good` in one place.
  auto flip = [](const base::Bytes& b, std::size_t i) {
    auto v = b.to_vector();
    v[i] ^= 1;
    return base::Bytes::from_vector(std::move(v));
  };
  auto altered_decision = good;
  // Byte 3 lies inside the digest, after the tag and length bytes 0a 20, so the altered decision
  // is still well-formed protobuf and just the signature can give it away.
  altered_decision.decision = flip(good.decision, 3);
  auto altered_signature = good;
  altered_signature.signature = flip(good.signature, 10);
  auto short_signature = good;
  // One byte short of the 64 an Ed25519 signature needs.
  short_signature.signature = good.signature.slice(0, 63);
  crypto::Ed25519PublicKey other_key = k.public_key();
  other_key[0] ^= 1;

  EXPECT_FALSE(verify_privilege_decision(altered_decision, k.public_key()));
  EXPECT_FALSE(verify_privilege_decision(altered_signature, k.public_key()));
  EXPECT_FALSE(verify_privilege_decision(short_signature, k.public_key()));
  EXPECT_FALSE(verify_privilege_decision(good, other_key));
}

TEST(PrivilegeOutcome, ValuesAboveFourAreUnspecified) {
  // Pairs of input and expected outcome: both ends of the known range, then values above it and
  // one below zero.
  const std::pair<int, int> cases[] = {{0, 0}, {4, 4}, {5, 0}, {7, 0}, {-1, 0}};
  for (auto [in, out] : cases) {
    EXPECT_EQ(static_cast<int>(known_outcome(static_cast<pb::PrivilegeOutcome>(in))), out) << in;
  }
}

}  // namespace
}  // namespace norla::proto::privilege
