/*
 * Signs one attestation with a fresh key, rebuilds the signed bytes by hand and checks the
 * signature over them with libsodium, so the byte layout is pinned apart from the code that signs.
 */
#include "virtualdesktop/transport/attester.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/testing/test_runtime.h"

namespace virtualdesktop::transport {
namespace {

TEST(Attester, SignsTheScopedAttestationAndRefusesParticipantZero) {
  base::testing::TestRuntime rt;
  auto attester = Attester::generate();
  std::array<std::uint8_t, 16> pc{};
  pc.fill(0x11);
  std::array<std::uint8_t, 32> fp{};
  fp.fill(0x22);
  auto a = *rt.run(attester->attest(pc, 0x0102030405060708ull, 1, fp));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->public_key, attester->public_key());

  // Layout by offset: peer connection id at 0, participant id at 16 with its high byte first, role
  // at 24, fingerprint at 25, which makes 16 + 8 + 1 + 32 = 57 bytes.
  std::vector<std::uint8_t> attested(pc.begin(), pc.end());
  for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) attested.push_back(b);
  attested.push_back(1);
  attested.insert(attested.end(), fp.begin(), fp.end());
  auto message = scoped_signing_message(kHelloScope, attested);
  ASSERT_EQ(message.size(), kHelloScope.size() + 1 + 57);
  EXPECT_EQ(message[kHelloScope.size()], 0);
  EXPECT_EQ(crypto_sign_verify_detached(a->signature.data(), message.data(), message.size(), a->public_key.data()), 0);
  // Deterministic: the same input gives the same signature.
  EXPECT_EQ(rt.run(attester->attest(pc, 0x0102030405060708ull, 1, fp))->value().signature, a->signature);
  // Another role is another statement.
  attested[24] = 2;
  // Index 24 is the role byte, so this message differs from the signed one in that byte alone and
  // the old signature must fail on it.
  auto other = scoped_signing_message(kHelloScope, attested);
  EXPECT_NE(crypto_sign_verify_detached(a->signature.data(), other.data(), other.size(), a->public_key.data()), 0);

  auto zero = *rt.run(attester->attest(pc, 0, 1, fp));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "not authorized: attestation scope");
}

}  // namespace
}  // namespace virtualdesktop::transport
