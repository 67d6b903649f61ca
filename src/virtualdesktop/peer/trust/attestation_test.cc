/*
 * Checks the bytes an attestation signs and when verification accepts or refuses one. The first
 * test builds the expected message by hand; the fixture's tests sign with a generated key, then
 * verify with altered inputs and compare the exact refusal text. Those texts also pin down the
 * order of the checks.
 */
#include "virtualdesktop/peer/trust/attestation.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/testing/test_runtime.h"
#include "virtualdesktop/peer/trust/participant_signer.h"

namespace virtualdesktop::peer {
namespace {

// The last byte differs from the others, so a reversed copy in the message would not compare
// equal.
const std::array<std::uint8_t, 16> kPeerConnection = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                      0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x12};
// Eight different bytes, so a wrong byte order shows in the comparison: big-endian puts 1 first
// and 8 last.
constexpr std::uint64_t kParticipant = 0x0102030405060708ull;

std::array<std::uint8_t, 32> fingerprint(std::uint8_t b) {
  std::array<std::uint8_t, 32> f;
  f.fill(b);
  return f;
}

GreetingError refused(std::string_view text) { return {GreetingError::Kind::refused, text}; }

TEST(AttestationSigningMessage, LayoutAndScope) {
  auto bytes = attestation_signing_message(kPeerConnection, kParticipant, PeerRole::agent, fingerprint(0x22));
  ASSERT_TRUE(bytes);
  std::vector<std::uint8_t> expected(kHelloScope.begin(), kHelloScope.end());
  expected.push_back(0);
  expected.insert(expected.end(), kPeerConnection.begin(), kPeerConnection.end());
  for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) expected.push_back(b);
  expected.push_back(2);
  const auto f = fingerprint(0x22);
  expected.insert(expected.end(), f.begin(), f.end());
  // 32 scope bytes, 1 zero byte and 57 message bytes (16 + 8 + 1 + 32).
  ASSERT_EQ(expected.size(), 90u);
  EXPECT_EQ(bytes->to_vector(), expected);

  EXPECT_EQ(attestation_signing_message(kPeerConnection, 0, PeerRole::agent, f).error(), refused("attestation scope"));
  EXPECT_EQ(attestation_signing_message(std::span(kPeerConnection).first(15), 1, PeerRole::agent, f).error(),
            refused("attestation scope"));
}

class Attestations : public ::testing::Test {
 protected:
  base::testing::TestRuntime rt;
  std::shared_ptr<ParticipantSigner> signer = ParticipantSigner::generate();

  Attestation sign(std::uint64_t participant, PeerRole role, std::uint8_t f) {
    auto a = rt.run(signer->sign(kPeerConnection, participant, role, fingerprint(f)));
    // There are two layers: the outcome of rt.run outside, the signer's result inside. EXPECT is
    // used because ASSERT needs a function that returns void.
    EXPECT_TRUE(a && *a);
    return **a;
  }
  base::Result<void, GreetingError> verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                                           std::uint64_t participant, PeerRole role, std::uint8_t f,
                                           std::span<const std::uint8_t> peer_connection = kPeerConnection) {
    return verify_dtls_attestation(key, signature, peer_connection, participant, role, fingerprint(f));
  }
};

TEST_F(Attestations, TheSignersAttestationVerifiesForExactlyWhatItNames) {
  const Attestation a = sign(kParticipant, PeerRole::participant, 0x33);
  EXPECT_EQ(a.public_key, signer->public_key());
  EXPECT_EQ(sign(kParticipant, PeerRole::participant, 0x33), a);  // deterministic
  EXPECT_TRUE(verify(a.public_key, a.signature, kParticipant, PeerRole::participant, 0x33));

  auto other_pc = kPeerConnection;
  other_pc[0] ^= 1;
  // From here each call changes one input of the accepted one. The inputs stay well formed, so the
  // refusal comes from the signature not matching the rebuilt message.
  EXPECT_EQ(verify(a.public_key, a.signature, kParticipant, PeerRole::agent, 0x33).error(),
            refused("attestation signature"));
  EXPECT_EQ(verify(a.public_key, a.signature, kParticipant + 1, PeerRole::participant, 0x33).error(),
            refused("attestation signature"));
  EXPECT_EQ(verify(a.public_key, a.signature, kParticipant, PeerRole::participant, 0x34).error(),
            refused("attestation signature"));
  EXPECT_EQ(verify(a.public_key, a.signature, kParticipant, PeerRole::participant, 0x33, other_pc).error(),
            refused("attestation signature"));
  // A generated key decodes as a curve point, so it passes the key check and is refused only at
  // the signature.
  const auto other_key = crypto::Ed25519KeyPair::generate();
  EXPECT_EQ(verify(other_key.public_key(), a.signature, kParticipant, PeerRole::participant, 0x33).error(),
            refused("attestation signature"));

  auto zero = rt.run(signer->sign(kPeerConnection, 0, PeerRole::participant, fingerprint(0x33)));
  ASSERT_TRUE(zero);
  // The signing task itself completes; the refusal is in the result it returns.
  EXPECT_EQ(zero->error(), refused("attestation scope"));
}

TEST_F(Attestations, Refusals) {
  const Attestation a = sign(kParticipant, PeerRole::agent, 0x44);
  auto not_a_point = a.public_key;
  not_a_point.fill(0);
  not_a_point[0] = 2;  // y = 2 has no x
  // The little-endian encoding of y = 1, the neutral point. It does decode, which is why the case
  // below expects the signature text and not the key text.
  std::array<std::uint8_t, 32> identity{1};
  // For the identity key (order 1) the equation [S]B = R holds for any
  // message: only the small-order check refuses it.
  std::array<std::uint8_t, 32> s{5};
  // A signature is R in the first 32 bytes, then S. With R = [5]B and S = 5 the equation holds
  // whatever the message is.
  std::array<std::uint8_t, 64> any_message{};
  // sodium_init returns 0 the first time and 1 when already initialised; only a negative value is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  // The noclamp variant multiplies by exactly 5. Clamping would change the scalar, and R would no
  // longer match S.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(any_message.data(), s.data()), 0);
  std::copy(s.begin(), s.end(), any_message.begin() + 32);

  // For participant 0 the signature, made for kParticipant, could not match either; expecting the
  // scope text shows that the scope is checked first.
  const struct {
    const char* name;
    base::Result<void, GreetingError> result;
    std::string_view expected;
  } cases[] = {
      {"31-byte key", verify(std::span(a.public_key).first(31), a.signature, kParticipant, PeerRole::agent, 0x44),
       "attestation key"},
      {"key off the curve", verify(not_a_point, a.signature, kParticipant, PeerRole::agent, 0x44), "attestation key"},
      {"63-byte signature",
       verify(a.public_key, std::span(a.signature).first(63), kParticipant, PeerRole::agent, 0x44),
       "attestation signature"},
      {"participant 0 before the signature", verify(a.public_key, a.signature, 0, PeerRole::agent, 0x44),
       "attestation scope"},
      {"15-byte peer connection id",
       verify(a.public_key, a.signature, kParticipant, PeerRole::agent, 0x44, std::span(kPeerConnection).first(15)),
       "attestation scope"},
      {"small-order key", verify(identity, any_message, kParticipant, PeerRole::agent, 0x44),
       "attestation signature"},
  };
  for (const auto& c : cases) {
    // ASSERT leaves the test here, as the next line may read error() only from a failed result.
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error(), refused(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace virtualdesktop::peer
