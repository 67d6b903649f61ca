#pragma once

#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "marquen/install/container.h"

// Test support: self-contained installers signed with a throwaway key.
namespace marquen::install::testing {

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

// A manifest of the client's product and target for `payload`.
Manifest manifest_for(std::string_view version, std::string_view payload);

// program + payload + the envelope of `manifest_json` + footer. The
// footer's payload length is the payload's unless given.
std::string container(std::string_view program, std::string_view payload, std::string_view manifest_json,
                      const crypto::Ed25519KeyPair& key, std::string_view payload_type = kDeclarationType);

}  // namespace marquen::install::testing
