/*
 * Checks what read_index and read_envelope accept and refuse. Most cases start from sample_index,
 * change it either as a JSON object or as dumped text, and read the result back. The text route
 * serves what a JSON object cannot hold, such as a repeated key. Refusals are matched on how the
 * error begins, since the reader's message goes on with the position.
 */
#include "marquen/release/index.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "marquen/release/testing/signed_index.h"

namespace marquen::release {
namespace {

using nlohmann::json;

TEST(ReleaseIndexTest, ReadsEveryMemberAndTheDefaults) {
  json doc = testing::sample_index();
  // Unlisted members are planted at the top level and inside an artifact, because each object
  // reader has its own default case for skipping them. The nested value also shows that skipping
  // takes in a whole object.
  doc["unknown"] = {{"nested", {1, 2}}};
  doc["releases"][0]["artifacts"][0]["extra"] = "ignored";
  auto index = read_index(doc.dump());
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->product, "norla-desktop/linux");
  EXPECT_EQ(index->sequence, 5u);
  EXPECT_EQ(index->issued_at, 1700000000u);
  EXPECT_EQ(index->expires_at, 2000000000u);
  EXPECT_EQ(index->mirrors, std::vector<std::string>{"https://dl.example.test/releases/"});
  ASSERT_EQ(index->channels.size(), 2u);
  // Only "version" and "rollout_seconds", or a null minimum: no minimum, grace 3600.
  for (const char* name : {"stable", "rc"}) {
    // "stable" leaves the minimum out and "rc" writes it as null, so the loop covers both ways of
    // having none.
    EXPECT_FALSE(index->channels.at(name).minimum_version) << name;
    EXPECT_EQ(index->channels.at(name).minimum_grace_seconds, 3600u) << name;
  }
  EXPECT_EQ(index->channels.at("rc").rollout_seconds, 60u);
  ASSERT_EQ(index->releases.size(), 2u);
  EXPECT_FALSE(index->releases[0].updates_from);
  EXPECT_EQ(index->releases[1].updates_from, "0.1.0");
  const Artifact& a = index->releases[0].artifacts.at(0);
  // Artifact's defaulted equality compares all its members, so one swapped case in read_artifact,
  // such as size for unpacked_size (1000 against 3000), shows up here.
  EXPECT_EQ(a, (Artifact{"linux", "x86_64", "setup", "1.0.0/setup.exe", 1000, std::string(64, 'a'), 3000}));
}

TEST(ReleaseIndexTest, ARepeatedChannelNameKeepsTheLaterValue) {
  std::string text = testing::sample_index().dump();
  const std::string later = R"("channels":{"stable":{"version":"9.9.9","rollout_seconds":1},)";
  // The 12 characters replaced are `"channels":{`, so the new "stable" entry goes in front of the
  // existing ones. The sample's own "stable" then comes later in the text, and its 1.0.0 must win
  // over 9.9.9.
  text.replace(text.find(R"("channels":{)"), 12, later);
  auto index = read_index(text);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->channels.at("stable").version, "1.0.0");
}

// Each case changes the sample; the error must begin with the given text.
struct Malformed {
  const char* name;
  std::function<void(json&)> change;
  const char* error;
};

// Each case breaks one member of a fresh sample, at different depths: the index, a channel, a
// release or an artifact. This shows that an error in a nested reader reaches the caller with its
// own text.
TEST(ReleaseIndexTest, RefusesMalformedMembers) {
  const Malformed cases[] = {
      {"no mirrors", [](json& d) { d.erase("mirrors"); }, "missing field `mirrors`"},
      {"no unpacked size", [](json& d) { d["releases"][0]["artifacts"][0].erase("unpacked_size"); },
       "missing field `unpacked_size`"},
      {"no channel version", [](json& d) { d["channels"]["stable"].erase("version"); }, "missing field `version`"},
      {"no systems", [](json& d) { d["releases"][1].erase("systems"); }, "missing field `systems`"},
      {"negative sequence", [](json& d) { d["sequence"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"fractional sequence", [](json& d) { d["sequence"] = 1.5; }, "invalid type: floating point `1.5`"},
      {"text sequence", [](json& d) { d["sequence"] = "5"; }, "invalid type"},
      {"mirror not text", [](json& d) { d["mirrors"] = {1}; }, "invalid type"},
      {"channels an array", [](json& d) { d["channels"] = json::array(); }, "invalid type"},
      {"minimum version a number", [](json& d) { d["channels"]["stable"]["minimum_version"] = 1; }, "invalid type"},
      {"artifacts an object", [](json& d) { d["releases"][0]["artifacts"] = json::object(); }, "invalid type"},
  };
  for (const Malformed& c : cases) {
    json doc = testing::sample_index();
    c.change(doc);
    auto index = read_index(doc.dump());
    // This must be an ASSERT, since error() on the next line is meaningful only when reading
    // failed.
    ASSERT_FALSE(index) << c.name;
    EXPECT_TRUE(index.error().starts_with(c.error)) << c.name << ": " << index.error();
  }
}

// These cases edit the dumped text, which has no spaces between tokens, so the search strings must
// match that compact form. 18446744073709551616 is one above the largest 64-bit value and is
// refused rather than wrapped to 0. A repeat is refused even when both values are equal, as with
// rollout_seconds, or both null, as with updates_from.
TEST(ReleaseIndexTest, RefusesOversizedNumbersRepeatsAndTrailingContent) {
  struct Text {
    std::string find, replace, error;
  };
  const std::string base = testing::sample_index().dump();
  const Text cases[] = {
      {R"("size":1000)", R"("size":18446744073709551616)", "invalid type: floating point `18446744073709551616`"},
      {R"("sequence":5)", R"("sequence":5,"sequence":6)", "duplicate field `sequence`"},
      {R"("os":"linux")", R"("os":"linux","os":"windows")", "duplicate field `os`"},
      {R"("rollout_seconds":60)", R"("rollout_seconds":60,"rollout_seconds":60)", "duplicate field `rollout_seconds`"},
      {R"("published_at":1700000000)", R"("published_at":1700000000,"updates_from":null,"updates_from":null)",
       "duplicate field `updates_from`"},
  };
  for (const Text& c : cases) {
    std::string text = base;
    // Guards against a changed sample: without a match there would be no valid position for the
    // replace below.
    ASSERT_NE(text.find(c.find), std::string::npos) << c.find;
    // Only the first match is replaced, which is enough where the text occurs in both releases, as
    // `"size":1000` does.
    text.replace(text.find(c.find), c.find.size(), c.replace);
    auto index = read_index(text);
    ASSERT_FALSE(index) << c.replace;
    EXPECT_TRUE(index.error().starts_with(c.error)) << c.replace << ": " << index.error();
  }
  // White space after the document is fine, but a second value is not. Empty text and a top-level
  // array fail too, since an object must come first.
  EXPECT_TRUE(read_index(base + " \n\t"));
  EXPECT_FALSE(read_index(base + "{}"));
  EXPECT_FALSE(read_index(""));
  EXPECT_FALSE(read_index("[]"));
}

TEST(ReleaseEnvelopeTest, ReadsSignaturesAndRequiresTheKeyName) {
  // An empty keyid and an empty payload are accepted: the members must be present, but their
  // contents are not judged here. The signature text comes back still in Base64.
  auto envelope = read_envelope(R"({"payloadType":"t","payload":"","signatures":[{"keyid":"","sig":"AA=="}],"x":1})");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->payload_type, "t");
  ASSERT_EQ(envelope->signatures.size(), 1u);
  EXPECT_EQ(envelope->signatures[0].sig, "AA==");
  auto no_keyid = read_envelope(R"({"payloadType":"t","payload":"","signatures":[{"sig":"AA=="}]})");
  ASSERT_FALSE(no_keyid);
  EXPECT_TRUE(no_keyid.error().starts_with("missing field `keyid`")) << no_keyid.error();
  // Both values are the same, so the refusal comes from the repeated key and not from a conflict.
  auto twice = read_envelope(R"({"payloadType":"t","payloadType":"t","payload":"","signatures":[]})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `payloadType`")) << twice.error();
}

}  // namespace
}  // namespace marquen::release
