/*
 * Checks the two records that carry keys and signatures, and above all how differently they treat
 * Base64. SignedMessage decodes its two byte members while reading, so bad text refuses the
 * record, while SigningKey keeps its key as text and accepts anything that is a string. Cases are
 * given as literal JSON and compared with exact outcomes.
 */
#include "norla/v1/signing.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace norla::v1 {
namespace {

using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

TEST(SignedMessage, MessageAndSignatureAreCanonicalBase64) {
  struct Case {
    std::string_view doc, want;
  };
  // "AAAA" decodes to three bytes and an empty signature to none, and both pass: the reader checks
  // the encoding, not the length of a signature. "AQI" fails for its missing padding, and "ab-_"
  // because the URL-safe alphabet is not accepted, with the offset counted from zero.
  for (auto c : {
           Case{R"({"key_id":"k","message":"AQI=","signature":"AAAA"})", "ok"},
           Case{R"({"key_id":"k","message":"AQI","signature":"AAAA"})",
                "invalid base64: invalid length: 3 is not a multiple of 4"},
           Case{R"({"key_id":"k","message":"AQI=","signature":"ab-_"})",
                "invalid base64: invalid character `-` at offset 2"},
           Case{R"({"key_id":"k","message":"","signature":""})", "ok"},
           Case{R"({"key_id":"k","message":"AQI="})", "missing field `signature`"},
           Case{R"({"message":"AQI="})", "missing field `key_id`"},
           Case{R"({"key_id":null,"message":"","signature":""})", "invalid type: null, expected a string"},
           Case{R"(["k","",""])", "ok"},
           Case{R"(["k",""])", "invalid length 2, expected struct SignedMessage with 3 elements"},
       }) {
    EXPECT_EQ(outcome<SignedMessage>(c.doc), c.want) << c.doc;
  }
  EXPECT_EQ(read_ok<SignedMessage>(R"({"key_id":"k","message":"AQI=","signature":"AAAA"})")
                .message.to_vector(),
            (std::vector<std::uint8_t>{1, 2}));
}

TEST(SignedMessage, WritesAllThreeKeysPadded) {
  // Empty byte members are written as empty strings, since all three keys are required when the
  // text is read back.
  EXPECT_EQ(json::to_json(SignedMessage{}), R"({"key_id":"","message":"","signature":""})");
  // One byte needs two padding characters and two bytes need one, so the pair covers both forms:
  // "a" gives YQ== and "ab" gives YWI=.
  SignedMessage one{"k1", base::Bytes::copy_from(std::string_view("a")),
                    base::Bytes::copy_from(std::string_view("ab"))};
  EXPECT_EQ(json::to_json(one), R"({"key_id":"k1","message":"YQ==","signature":"YWI="})");
  expect_round_trip(one);
}

TEST(SigningKey, PublicKeyIsKeptAsText) {
  // 33 bytes: the reader keeps it; the key set leaves it out later.
  auto k = read_ok<SigningKey>(
      R"({"key_id":"k1","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","algorithm":"ed25519"})");
  // The text has 44 characters and no padding, hence 33 bytes. The additional "algorithm" key is
  // ignored.
  EXPECT_EQ(k.public_key, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(read_ok<SigningKey>(R"({"key_id":"k1","public_key":"not base64!"})").public_key,
            "not base64!");
  EXPECT_EQ(outcome<SigningKey>(R"({"key_id":"k1"})"), "missing field `public_key`");
  expect_round_trip(k);
}

}  // namespace
}  // namespace norla::v1
