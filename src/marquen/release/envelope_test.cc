/*
 * Tests the way from signed text to index, and the loading of release keys. Most cases start from
 * a good envelope or sample index, change one thing and compare the error text, which also pins
 * the order of the steps. Envelope edits are made after signing; index edits are signed again, so
 * those failures come from the index's contents and not from the signature.
 */
#include "marquen/release/envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "marquen/release/testing/signed_index.h"

namespace marquen::release {
namespace {

using nlohmann::json;

// Lies before the sample index's expiry at 2000000000, so time plays no part unless a case passes
// its own.
constexpr std::uint64_t kNow = 1800000000;

class ReleaseEnvelopeVerifyTest : public ::testing::Test {
 protected:
  crypto::Ed25519KeyPair key = testing::test_key(7);
  crypto::Ed25519KeyPair other = testing::test_key(8);
  // Only `key` is trusted; `other` makes well-formed signatures that must not count.
  std::vector<ReleaseKey> keys{key.public_key()};
  std::string payload = testing::sample_index().dump();

  std::string open_error(const std::string& document) {
    auto opened = open_envelope(document, keys, kIndexPayloadType);
    return opened ? "(opened)" : opened.error().text;
  }
  // A fresh, valid envelope on each call, so a change made for one case cannot reach the next.
  json envelope() { return json::parse(testing::sign_envelope(payload, key)); }
  std::string signature_of(const crypto::Ed25519KeyPair& k, std::span<const std::uint8_t> message) {
    return base::encode_base64(k.sign(message));
  }
};

TEST_F(ReleaseEnvelopeVerifyTest, AGoodSignatureGivesThePayload) {
  auto opened = open_envelope(testing::sign_envelope(payload, key), keys, kIndexPayloadType);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->as_string_view(), payload);
  // Any key of the list may have signed it.
  std::vector<ReleaseKey> two{other.public_key(), key.public_key()};
  // The signer is second in the list, so the search must go past a key that does not match.
  EXPECT_TRUE(open_envelope(testing::sign_envelope(payload, key), two, kIndexPayloadType));
}

TEST_F(ReleaseEnvelopeVerifyTest, RefusesInOrder) {
  // Both the key list and the document are bad here; the key list is reported.
  EXPECT_EQ(open_envelope("not json", {}, kIndexPayloadType).error().text, "no release key is known");
  EXPECT_TRUE(open_error("not json").starts_with("not an envelope: ")) << open_error("not json");
  json wrong_case = envelope();
  // Differs from the right type only in letter case, which shows that the comparison is exact.
  wrong_case["payloadType"] = "application/vnd.marquen.release-index.v1+JSON";
  EXPECT_EQ(open_error(wrong_case.dump()), "the envelope is of type application/vnd.marquen.release-index.v1+JSON");
  json unpadded = envelope();
  // One byte encodes to two characters and two padding signs; the cut removes the padding, which
  // the decoder insists on.
  unpadded["payload"] = base::encode_base64(std::vector<std::uint8_t>{'a'}).substr(0, 2);
  EXPECT_EQ(open_error(unpadded.dump()), "the envelope's payload is not Base64");
  json huge = envelope();
  huge["payloadType"] = std::string(100000, 'x');
  // The type is 100000 characters long, but the message carries only a cut form of it.
  EXPECT_LT(open_error(huge.dump()).size(), 200u);
  EXPECT_EQ(open_error(testing::sign_envelope(payload, other)), "no release key signed the envelope");
  json none = envelope();
  none["signatures"] = json::array();
  EXPECT_EQ(open_error(none.dump()), "no release key signed the envelope");
}

TEST_F(ReleaseEnvelopeVerifyTest, SkipsUnusableSignaturesAndIgnoresKeyNames) {
  json doc = envelope();
  json good = doc["signatures"][0];
  // The good signature verifies although its name matches nothing, since names are not compared.
  good["keyid"] = "names no key";
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  // Four entries that fail for different reasons: not Base64, one byte short, made over the wrong
  // bytes, and made by an untrusted key. The good one is added behind them, so the loop has to
  // survive each.
  doc["signatures"] = {
      {{"keyid", "a"}, {"sig", "not base64!"}},
      {{"keyid", "b"}, {"sig", base::encode_base64(std::vector<std::uint8_t>(63, 1))}},
      // Over the payload alone, without the pre-authentication encoding.
      {{"keyid", "c"}, {"sig", signature_of(key, bytes)}},
      {{"keyid", "d"}, {"sig", signature_of(other, signed_bytes(kIndexPayloadType, bytes))}},
  };
  EXPECT_EQ(open_error(doc.dump()), "no release key signed the envelope");
  doc["signatures"].push_back(good);
  EXPECT_EQ(open_error(doc.dump()), "(opened)");
}

TEST_F(ReleaseEnvelopeVerifyTest, ANonCanonicalSignatureIsRefused) {
  // S + L verifies under a lax check but is not the signature's one form.
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  auto sig = key.sign(signed_bytes(kIndexPayloadType, bytes));
  constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  // Adds L to S, the second half of the signature, from the lowest byte up. With 0x20 and 0xed the
  // sum is 0x10d: 0x0d is stored and 1 carried on.
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A carry here would mean that the sum did not fit in 32 bytes, and the case would no longer
  // test S + L.
  ASSERT_EQ(carry, 0u);
  json doc = envelope();
  doc["signatures"][0]["sig"] = base::encode_base64(sig);
  EXPECT_EQ(open_error(doc.dump()), "no release key signed the envelope");
}

TEST_F(ReleaseEnvelopeVerifyTest, OpeningAnIndexChecksProductExpiryAndVersions) {
  // Signs each edited index anew, so a refusal can come only from the steps after the signature.
  auto open = [&](const json& index, std::uint64_t now = kNow) {
    auto opened = open_index(testing::sign_envelope(index.dump(), key), keys, kDesktopProduct, now);
    return opened ? std::string("(opened)") : opened.error().text;
  };
  json index = testing::sample_index();
  EXPECT_EQ(open(index), "(opened)");
  EXPECT_EQ(open(index, 1999999999), "(opened)");
  EXPECT_EQ(open(index, 2000000000), "the index expired at 2000000000");
  json agent = index;
  agent["product"] = "norla-agent";
  EXPECT_EQ(open(agent), "the index is of norla-agent, not norla-desktop/linux");
  json channel = index;
  // The other channels are still fine, yet one version without three numbers refuses the whole
  // index.
  channel["channels"]["beta"] = {{"version", "1.2"}, {"rollout_seconds", 0}};
  EXPECT_EQ(open(channel), "the index names version 1.2");
  json release = index;
  release["releases"][1]["version"] = "v2";
  EXPECT_EQ(open(release), "the index names version v2");
  json limits = index;
  limits["channels"]["stable"]["minimum_version"] = "soon";
  limits["releases"][0]["updates_from"] = "any";
  // Limits that do not parse are let through here and ignored when an update is chosen.
  EXPECT_EQ(open(limits), "(opened)");
  json missing = index;
  missing.erase("releases");
  EXPECT_TRUE(open(missing).starts_with("missing field `releases`")) << open(missing);
  // The signed payload of another type is not an index.
  auto other_type = open_index(testing::sign_envelope(index.dump(), key, kInstallationPayloadType), keys,
                               kDesktopProduct, kNow);
  // The key is trusted and the signature good, so the type alone keeps this payload from being
  // read as an index.
  EXPECT_EQ(other_type.error().text, "the envelope is of type " + std::string(kInstallationPayloadType));
}

TEST(ReleaseKeyTest, LoadsOnlyCurvePointsOf32Bytes) {
  auto builtin = load_release_key(kDefaultReleaseKey);
  ASSERT_TRUE(builtin) << builtin.error().text;
  EXPECT_TRUE(load_release_key("  " + std::string(kDefaultReleaseKey) + "\n"));
  // Drops the last of the 44 characters, the padding sign.
  EXPECT_FALSE(load_release_key(std::string(kDefaultReleaseKey).substr(0, 43)));
  // Valid Base64, but 31 bytes instead of 32.
  EXPECT_FALSE(load_release_key(base::encode_base64(std::vector<std::uint8_t>(31, 1))));
  // y = p (non-canonical) does not decode.
  std::vector<std::uint8_t> p(32, 0xff);
  // Sets the lowest and highest bytes so that the whole is 2^255 - 19, least significant byte
  // first.
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_FALSE(load_release_key(base::encode_base64(p)));
}

TEST(ReleaseKeyTest, SignedBytesAreThePreAuthenticationEncoding) {
  std::vector<std::uint8_t> payload{'h', 'i'};
  auto bytes = signed_bytes("t/x", payload);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "DSSEv1 3 t/x 2 hi");
  auto empty = signed_bytes("", {});
  // An empty type leaves two spaces side by side, and an empty payload leaves a space at the end;
  // neither may be trimmed.
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "DSSEv1 0  0 ");
}

}  // namespace
}  // namespace marquen::release
