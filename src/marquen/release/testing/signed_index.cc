/*
 * Builds test data for the release code: key pairs that come out the same on each run, a sample
 * index, and envelopes signed over any payload. A test can take sample_index, change it, dump it
 * and pass the text to sign_envelope.
 */
#include "marquen/release/testing/signed_index.h"

#include <array>
#include <span>

#include "base/base64.h"

namespace marquen::release::testing {

crypto::Ed25519KeyPair test_key(std::uint8_t seed_byte) {
  std::array<std::uint8_t, crypto::kEd25519SeedSize> seed;
  seed.fill(seed_byte);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

ReleaseKey public_key(const crypto::Ed25519KeyPair& key) { return key.public_key(); }

std::string sign_envelope(std::string_view payload, const crypto::Ed25519KeyPair& key, std::string_view payload_type,
                          std::string_view keyid) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  // The type that goes into the signed bytes is the one written into the envelope below, and the
  // payload is encoded from the same bytes. If either differed, the signature would not match the
  // envelope.
  const auto signature = key.sign(signed_bytes(payload_type, bytes));
  // The extra braces around the signature make "signatures" an array holding one object.
  nlohmann::json envelope = {
      {"payloadType", payload_type},
      {"payload", base::encode_base64(bytes)},
      {"signatures", {{{"keyid", keyid}, {"sig", base::encode_base64(signature)}}}},
  };
  return envelope.dump();
}

nlohmann::json sample_index() {
  // The artifacts differ only in their path.
  auto artifact = [](std::string path) {
    return nlohmann::json{{"os", kRunningOs},  {"arch", kRunningArch},
                          {"format", "setup"}, {"path", std::move(path)},
                          {"size", 1000},      {"sha256", std::string(64, 'a')},
                          {"unpacked_size", 3000}};
  };
  // Returned by value, so a test can change its copy freely. The entries vary on purpose: "rc" has
  // a null minimum where "stable" has none, and only the second release sets updates_from, so both
  // forms of an optional member appear.
  return {
      {"product", kDesktopProduct},
      {"sequence", 5},
      {"issued_at", 1700000000},
      {"expires_at", 2000000000},
      {"mirrors", {"https://dl.example.test/releases/"}},
      {"channels",
       {{"stable", {{"version", "1.0.0"}, {"rollout_seconds", 0}}},
        {"rc", {{"version", "1.1.0-rc.1"}, {"rollout_seconds", 60}, {"minimum_version", nullptr}}}}},
      {"releases",
       {{{"version", "1.0.0"},
         {"published_at", 1700000000},
         {"systems", {"debian 12"}},
         {"artifacts", {artifact("1.0.0/setup.exe")}}},
        {{"version", "1.1.0-rc.1"},
         {"published_at", 1700000100},
         {"updates_from", "0.1.0"},
         {"systems", {"debian 12"}},
         {"artifacts", {artifact("1.1.0-rc.1/setup.exe")}}}}},
  };
}

}  // namespace marquen::release::testing
