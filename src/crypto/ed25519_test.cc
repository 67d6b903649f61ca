/*
 * Tests signing, strict verification, point decoding, key wiping and the scoped message layout.
 * Signing is held against fixed vectors and against the openssl command, so agreement does not
 * rest on this code checking itself. The strictness test builds signatures by hand from
 * libsodium's scalar and point functions, and uses OpenSSL's more lenient verifier to show that a
 * forgery really solves the equation. The hex helpers and the constants for the group order and
 * the identity serve several of the tests.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/scoped_signing.h"

namespace crypto {
namespace {

// Turns each pair of digits into one byte, so "af82" gives 0xaf, 0x82. A last unpaired digit is
// dropped, and an empty text gives an empty vector.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The text must hold at most 2 * N digits, as the copy has no bound of its own; a shorter one
// leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  auto v = hex(text);
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// The group order L, little-endian.
const auto kOrder = hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// The neutral element (0, 1): of order 1, so any signature equation holds
// for it whatever the message.
const auto kIdentity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");

// What a verifier without the strict checks says: OpenSSL's.
bool openssl_verifies(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  // Ed25519 does its own hashing, so the digest argument below is null and the whole message goes
  // in with the single `EVP_DigestVerify` call. A key that OpenSSL will not load counts as not
  // verified.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    std::string_view seed, public_key, message, signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
       "bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb43"
       "02aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716"
       "ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.public_key);
    const auto key = Ed25519KeyPair::from_seed(hex_array<32>(v.seed));
    EXPECT_EQ(key.public_key(), hex_array<32>(v.public_key));
    const auto message = hex(v.message);
    const auto signature = key.sign(message);
    EXPECT_EQ(signature, hex_array<64>(v.signature));
    EXPECT_TRUE(ed25519_verify(key.public_key(), message, signature));

    // Even one appended zero byte must break the signature. For the first vector this turns the
    // empty message into a message of one byte.
    auto altered = message;
    altered.push_back(0);
    EXPECT_FALSE(ed25519_verify(key.public_key(), altered, signature));
    auto flipped = signature;
    // Byte 10 lies in R, the first 32 bytes of the signature; S is the second half.
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(key.public_key(), message, flipped));
    // Spans one byte short must be refused by the length check, before libsodium reads its fixed
    // sizes from them.
    EXPECT_FALSE(ed25519_verify(key.public_key(), message, std::span(signature).first(63)));
    EXPECT_FALSE(ed25519_verify(std::span(key.public_key()).first(31), message, signature));
  }
}

// Each forged signature below satisfies the plain verification equation, as
// OpenSSL confirms, and is refused only by the strict checks.
TEST(Ed25519, StrictVerificationRefusesWhatThePlainEquationAccepts) {
  // This test calls libsodium directly before any key method has had a chance to initialise it.
  ASSERT_GE(sodium_init(), 0);
  const std::vector<std::uint8_t> message = {'h', 'i'};

  // A small-order key: with A the identity, [S]B = R holds for any message.
  std::array<std::uint8_t, 32> s{};
  // S is 7 and R is [7]B. The challenge k depends on the message, but [k]A is the identity for
  // every k, so the message drops out of the equation. The variant without clamping is needed:
  // clamping would change the 7, and R would no longer match the S stored below.
  s[0] = 7;
  std::array<std::uint8_t, 64> any_message_signature{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(any_message_signature.data(), s.data()), 0);
  std::copy(s.begin(), s.end(), any_message_signature.begin() + 32);
  EXPECT_TRUE(openssl_verifies(kIdentity, message, any_message_signature));
  EXPECT_FALSE(ed25519_verify(kIdentity, message, any_message_signature));

  // An R of small order: with R the identity, S = k * a solves the equation
  // for a key whose secret scalar a is known.
  const auto seed = hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto key = Ed25519KeyPair::from_seed(seed);
  std::array<std::uint8_t, 64> h;
  // Rebuilds the secret scalar as RFC 8032 does: the first half of the seed's SHA-512, with the
  // low three bits and the top bit cleared and bit 254 set. The reduction takes 64 bytes, so the
  // upper half of `a_wide` must stay zero.
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  std::array<std::uint8_t, 64> a_wide{};
  std::copy_n(h.begin(), 32, a_wide.begin());
  a_wide[0] &= 248;
  a_wide[31] &= 127;
  a_wide[31] |= 64;
  std::array<std::uint8_t, 32> a;
  crypto_core_ed25519_scalar_reduce(a.data(), a_wide.data());
  // The challenge is the SHA-512 of R, the public key and the message, in that order, reduced
  // modulo L. R has to be the identity here as well, or k would not belong to the forged
  // signature.
  std::vector<std::uint8_t> challenge(kIdentity.begin(), kIdentity.end());
  challenge.insert(challenge.end(), key.public_key().begin(), key.public_key().end());
  challenge.insert(challenge.end(), message.begin(), message.end());
  std::array<std::uint8_t, 64> k_wide;
  crypto_hash_sha512(k_wide.data(), challenge.data(), challenge.size());
  std::array<std::uint8_t, 32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
  std::array<std::uint8_t, 64> small_r{};
  std::copy(kIdentity.begin(), kIdentity.end(), small_r.begin());
  // The product is reduced modulo L, so S is canonical and the key is an ordinary one. That leaves
  // the small order of R as the reason for the refusal.
  crypto_core_ed25519_scalar_mul(small_r.data() + 32, k.data(), a.data());
  EXPECT_TRUE(openssl_verifies(key.public_key(), message, small_r));
  EXPECT_FALSE(ed25519_verify(key.public_key(), message, small_r));

  // A non-canonical S: S + L is the same scalar, written another way.
  auto signature = key.sign(message);
  // Adds L byte by byte from the low end, carrying upwards: 0x20 + 0xed is 0x10d, which stores
  // 0x0d and carries 1.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L, so the sum is below 2L and fits in 32 bytes. A carry out would mean that the
  // stored value is not S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(key.public_key(), message, signature));
}

TEST(Ed25519, PointDecoding) {
  const auto key = Ed25519KeyPair::from_seed(
      hex_array<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  auto negative_zero = kIdentity;
  // The top bit of the last byte is the sign of x. With y = 1, x is 0, which has no negative form.
  negative_zero[31] |= 0x80;
  // y = p, the non-canonical spelling of y = 0.
  const auto y_is_p = hex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // y = 2 has no x on the curve.
  const auto y_is_2 = hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed25519_point_decodes(key.public_key()));
  EXPECT_TRUE(ed25519_point_decodes(kIdentity));  // small order, but a point
  EXPECT_FALSE(ed25519_point_decodes(negative_zero));
  // Refused by the range comparison, as y must be strictly below p.
  EXPECT_FALSE(ed25519_point_decodes(y_is_p));
  // Passes the range check, so this one reaches libsodium's addition and fails there.
  EXPECT_FALSE(ed25519_point_decodes(y_is_2));
  EXPECT_FALSE(ed25519_point_decodes(std::span(key.public_key()).first(31)));
}

TEST(Ed25519, GeneratedKeysDifferAndAMovedKeyIsWiped) {
  auto a = Ed25519KeyPair::generate();
  const auto b = Ed25519KeyPair::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  // Copied before the move, because the move zeroes the public key inside `a`.
  const auto public_key = a.public_key();
  const std::vector<std::uint8_t> message = {1, 2, 3};
  Ed25519KeyPair moved = std::move(a);
  EXPECT_EQ(moved.public_key(), public_key);
  EXPECT_TRUE(ed25519_verify(public_key, message, moved.sign(message)));
  EXPECT_EQ(a.public_key(), Ed25519PublicKey{});  // NOLINT(bugprone-use-after-move): the wipe is what is tested
  // `sign` has no way to report an error: on a wiped key it still returns 64 bytes, and what
  // counts is that they do not verify under the old public key.
  EXPECT_FALSE(ed25519_verify(public_key, message, a.sign(message)));
}

TEST(ScopedSigningMessage, ScopeZeroByteMessage) {
  const std::vector<std::uint8_t> message = {0xff, 0x00, 0x01};
  // The message has a zero byte of its own, which must be kept as it is; only the first zero after
  // the scope is the separator. An empty message still gets the separator.
  const auto bytes = scoped_signing_message("a.B", message);
  EXPECT_EQ(bytes.to_vector(), (std::vector<std::uint8_t>{'a', '.', 'B', 0x00, 0xff, 0x00, 0x01}));
  EXPECT_EQ(scoped_signing_message("a.B", {}).to_vector(), (std::vector<std::uint8_t>{'a', '.', 'B', 0x00}));
}

// An independent implementation, the openssl command, accepts our signature.
TEST(Ed25519, OpensslCommandVerifiesOurSignature) {
  // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array.
  char dir_template[] = "/tmp/ed25519-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const auto key = Ed25519KeyPair::generate();
  const auto message = scoped_signing_message("marquen.norla.transport.v1.Hello", std::vector<std::uint8_t>(57, 0x5a));
  const auto signature = key.sign(message);

  // The stream closes when the lambda returns, so the file is complete before the command reads
  // it. Writing the same name again replaces the content.
  auto write = [&](const char* name, std::span<const std::uint8_t> bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix, then the key.
  std::vector<std::uint8_t> spki = hex("302a300506032b6570032100");
  spki.insert(spki.end(), key.public_key().begin(), key.public_key().end());
  write("key.der", spki);
  write("message", message);
  write("signature", signature);
  // Gives 0 only when the shell and openssl succeed. `-rawin` makes openssl take the file as the
  // message itself rather than as a digest.
  auto verify = [&] {
    const std::string command = "cd '" + dir.string() +
                                "' && openssl pkeyutl -verify -pubin -keyform DER -inkey key.der -rawin"
                                " -in message -sigfile signature >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  EXPECT_EQ(verify(), 0);
  // The same command must fail once a bit of R is flipped, which shows that the success above
  // depended on the signature.
  auto other = signature;
  other[0] ^= 1;
  write("signature", other);
  EXPECT_NE(verify(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace crypto
