#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.h"
#include "marquen/release/envelope.h"

// Test support: release indexes and envelopes signed with a throwaway key.
namespace marquen::release::testing {

// A fixed test key (from a seed of 32 bytes `seed_byte`).
crypto::Ed25519KeyPair test_key(std::uint8_t seed_byte = 7);
ReleaseKey public_key(const crypto::Ed25519KeyPair& key);

// The envelope's JSON text: `payload` of `payload_type`, signed over the
// pre-authentication encoding.
std::string sign_envelope(std::string_view payload, const crypto::Ed25519KeyPair& key,
                          std::string_view payload_type = kIndexPayloadType, std::string_view keyid = "release");

// An index of "norla-desktop/windows" with sequence 5 that expires at
// 2000000000: channels "stable" (1.0.0) and "rc" (1.1.0-rc.1), releases
// 1.0.0 and 1.1.0-rc.1 for "windows 10.0.19041" with one "setup" artifact
// each, and one HTTPS mirror.
nlohmann::json sample_index();

}  // namespace marquen::release::testing
