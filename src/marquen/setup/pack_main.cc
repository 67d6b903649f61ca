// marquen-pack-installer PROGRAM PAYLOAD VERSION SEED-FILE OUT
// Writes the self-contained installer OUT: PROGRAM (the bare installer),
// PAYLOAD (the client), the declaration of VERSION signed with the Ed25519
// key whose 32-byte seed SEED-FILE holds in Base64, and the footer.

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "crypto/ed25519.h"
#include "marquen/install/container.h"
#include "marquen/release/version.h"

namespace {

using namespace marquen::install;

// Reads in binary mode so that the bytes stay exact. An empty file still returns true, which is
// why main tests the program and the payload for emptiness itself.
bool slurp(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Gives 64 lower-case digits for the 32-byte digest; install_into compares them with its own hash
// of the copied payload.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex += kHex[d[i] >> 4];
    hex += kHex[d[i] & 15];
  }
  return hex;
}

// Returns the exit status, so main can report a failure and leave in one statement.
int usage(const char* why) {
  std::fprintf(stderr, "marquen-pack-installer: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage("usage: PROGRAM PAYLOAD VERSION SEED-FILE OUT");
  std::string program, payload, seed_text;
  if (!slurp(argv[1], program) || program.empty()) return usage("cannot read the program");
  if (!slurp(argv[2], payload) || payload.empty()) return usage("cannot read the payload");
  // The text goes into the manifest as given, and the installer uses it as a directory name and
  // inside the launcher script.
  if (!marquen::release::ReleaseVersion::parse(argv[3])) return usage("the version is not canonical");
  if (!slurp(argv[4], seed_text)) return usage("cannot read the key seed");
  while (!seed_text.empty() && (seed_text.back() == '\n' || seed_text.back() == ' ')) seed_text.pop_back();
  auto seed = base::decode_base64(seed_text);
  if (!seed || seed->size() != crypto::kEd25519SeedSize) return usage("the key seed is not Base64 of 32 bytes");
  auto key = crypto::Ed25519KeyPair::from_seed(
      std::span<const std::uint8_t, crypto::kEd25519SeedSize>(seed->data(), crypto::kEd25519SeedSize));

  Manifest m;
  m.product = std::string(marquen::release::kDesktopProduct);
  m.version = argv[3];
  m.target = running_target();
  // The payload goes into OUT byte for byte, and the same length and digest fill both pairs of
  // fields.
  m.payload = Payload{payload.size(), sha256_hex(payload), payload.size(), sha256_hex(payload)};
  const std::string json = write_manifest(m);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  // The signature covers the declaration type together with these exact JSON bytes. The envelope
  // therefore carries the same bytes in Base64; writing the manifest out again could change them
  // and break the signature.
  const auto signature = key.sign(marquen::release::signed_bytes(kDeclarationType, bytes));
  const std::string declaration = "{\"payloadType\":\"" + std::string(kDeclarationType) + "\",\"payload\":\"" +
                                  base::encode_base64(bytes) + "\",\"signatures\":[{\"keyid\":\"release\",\"sig\":\"" +
                                  base::encode_base64(signature) + "\"}]}";
  std::ofstream out(argv[5], std::ios::binary | std::ios::trunc);
  // open_carried depends on this order, as it finds the sections backwards from the footer. With a
  // program of 5000 bytes, a payload of 3000 and a declaration of 400, it computes 8400 - 400 -
  // 3000 = 5000 as the payload's start.
  out << program << payload << declaration << write_footer(Footer{payload.size(), declaration.size()});
  if (!out.flush()) return usage("cannot write the installer");
  return 0;
}
