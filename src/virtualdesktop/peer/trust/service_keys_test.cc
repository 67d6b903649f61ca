/*
 * Tests the path from Base64 keys to a verified signature in three steps: decoding the list,
 * building the table, and verifying by key id. The build test also captures the log, since a
 * warning is the only trace a skipped key leaves. Signatures come from ServiceSigner, which signs
 * the same scoped message that the check rebuilds.
 */
#include "virtualdesktop/peer/trust/service_keys.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/log_capture.h"
#include "virtualdesktop/peer/trust/testing/service_signer.h"

namespace virtualdesktop::peer {
namespace {

using base::testing::LogCapture;
using testing::ServiceSigner;

TEST(CollectSigningKeys, DecodesCanonicalBase64InOrderAndStopsAtTheFirstBadKey) {
  const std::vector<std::uint8_t> k31(31, 0x42);
  const std::string b64_31 = base::encode_base64(k31);
  const std::string b64_32 = base::encode_base64(std::vector<std::uint8_t>(32, 0x43));
  // 32 bytes encode to 44 characters, the last of them one '='. Without it 43 remain, which the
  // decoder must refuse even though the data itself is complete.
  std::string unpadded = b64_32;
  while (unpadded.back() == '=') unpadded.pop_back();

  auto ok = collect_signing_keys(std::vector<norla::v1::SigningKey>{{"a", b64_31}, {"b", b64_32}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], (DecodedSigningKey{"a", base::Bytes::copy_from(k31)}));  // length checked later
  EXPECT_EQ((*ok)[1].key_id, "b");
  EXPECT_TRUE(collect_signing_keys({})->empty());

  // The second list starts with a good key, so it shows that one bad entry fails the whole list
  // and no partial result comes back.
  for (const auto& keys : std::vector<std::vector<norla::v1::SigningKey>>{
           {{"a", unpadded}},
           {{"a", b64_32}, {"b", "not base64!"}},
       }) {
    auto r = collect_signing_keys(keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "a signing key is not Base64");
  }
}

TEST(BuildServiceKeys, KeepsUsableKeysTheLaterOfOneIdWinsAndWarnsOfTheRest) {
  LogCapture log;
  const ServiceSigner first, second;
  // This has the right length of 32 bytes, so only the point decoding can turn it away, unlike the
  // 31-byte key below.
  const auto not_a_point = std::vector<std::uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The two "k" entries stand on either side of an unusable key, so four inputs leave one key, the
  // second signer's, and two warnings.
  const std::vector<DecodedSigningKey> input = {
      {"short", base::Bytes::copy_from(std::vector<std::uint8_t>(31, 1))},
      {"k", base::Bytes::copy_from(first.key.public_key())},
      {"curve", base::Bytes::copy_from(not_a_point)},
      {"k", base::Bytes::copy_from(second.key.public_key())},
  };
  const ServiceKeys keys = build_service_keys("issuer", input);

  EXPECT_EQ(keys.issuer(), "issuer");
  EXPECT_EQ(keys.size(), 1u);
  ASSERT_NE(keys.find("k"), nullptr);
  EXPECT_EQ(*keys.find("k"), second.key.public_key());
  EXPECT_EQ(keys.find("short"), nullptr);
  EXPECT_EQ(keys.find("K"), nullptr);

  const auto events = log.events();
  // The warnings follow input order. Replacing the first "k" is not an error and logs nothing.
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].level, base::log::Level::warn);
    EXPECT_EQ(events[i].target, "virtualdesktop_control::keys");
    EXPECT_EQ(events[i].message, "unusable service key");
    ASSERT_EQ(events[i].fields.size(), 1u);
    EXPECT_EQ(events[i].fields[0].key, "key_id");
    EXPECT_EQ(std::get<std::string>(events[i].fields[0].value), i == 0 ? "short" : "curve");
  }
}

TEST(FindServiceKey, VerifiesTheScopedMessageByTheNamedKey) {
  const ServiceSigner service;
  const ServiceKeys keys = service.keys("issuer");
  const std::vector<std::uint8_t> message = {1, 2, 3};
  const base::Bytes signature = service.sign("a.Scope", message);
  EXPECT_TRUE(find_service_key(keys, "k1", "a.Scope", message, signature));

  // Signed by the right key but over the bare message, so it fails: the scope is part of what must
  // be signed.
  const auto plain = base::Bytes::copy_from(service.key.sign(message));
  EXPECT_FALSE(find_service_key(keys, "k1", "a.Scope", message, plain));
  EXPECT_FALSE(find_service_key(keys, "k1", "a.Other", message, signature));
  EXPECT_FALSE(find_service_key(keys, "k2", "a.Scope", message, signature));
  // One byte short of the 64 an Ed25519 signature has, so the length check answers before any
  // verification.
  EXPECT_FALSE(find_service_key(keys, "k1", "a.Scope", message, signature.slice(0, 63)));
  EXPECT_FALSE(find_service_key(keys, "k1", "a.Scope", std::vector<std::uint8_t>{1, 2}, signature));
}

}  // namespace
}  // namespace virtualdesktop::peer
