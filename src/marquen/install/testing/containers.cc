/*
 * Builds whole installer files in memory for tests: manifest_for describes a payload, and
 * container signs a manifest's JSON and joins the parts.
 */
#include "marquen/install/testing/containers.h"

#include <openssl/evp.h>

#include "marquen/release/testing/signed_index.h"

namespace marquen::install::testing {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Manifest manifest_for(std::string_view version, std::string_view payload) {
  Manifest m;
  m.product = std::string(release::kDesktopProduct);
  m.version = std::string(version);
  m.target = running_target();
  // Both pairs of size and digest describe the same bytes.
  m.payload = Payload{payload.size(), sha256_hex(payload), payload.size(), sha256_hex(payload)};
  return m;
}

// With a program of 100 bytes and a payload of 20, the declaration starts at 120. The manifest is
// signed as given and not compared with the payload, so a test may pass one that does not match.
std::string container(std::string_view program, std::string_view payload, std::string_view manifest_json,
                      const crypto::Ed25519KeyPair& key, std::string_view payload_type) {
  std::string declaration = release::testing::sign_envelope(manifest_json, key, payload_type);
  return std::string(program) + std::string(payload) + declaration +
         write_footer(Footer{payload.size(), declaration.size()});
}

}  // namespace marquen::install::testing
