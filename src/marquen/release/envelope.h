#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/ed25519.h"
#include "marquen/release/identity.h"
#include "marquen/release/index.h"

// Verification of signed envelopes (the DSSE v1 pre-authentication encoding
// under Ed25519) and the opening of a release index. Pure functions: any
// thread may call them.
namespace marquen::release {

// The release public key as it ships: the default of the "release_keys"
// setting, so that a deployment with its own signing key can name it.
inline constexpr std::string_view kDefaultReleaseKey = "aMI9LrIJYmqLuny0/B5hyrtGRCnurYWmHnOQ+UVltuc=";

struct ReleaseError {
  std::string text;
};

using ReleaseKey = crypto::Ed25519PublicKey;

// A key from its stored text: white space trimmed at both ends, canonical
// Base64 of 32 bytes that decode as a curve point.
base::Result<ReleaseKey, ReleaseError> load_release_key(std::string_view text);

// What a signature covers: "DSSEv1 " LEN(type) " " type " " LEN(payload) " "
// payload, lengths in decimal.
std::vector<std::uint8_t> signed_bytes(std::string_view payload_type, std::span<const std::uint8_t> payload);

// The decoded payload when the envelope is of `payload_type` and one of its
// signatures verifies under one of `keys` (key names are never compared).
base::Result<base::Bytes, ReleaseError> open_envelope(std::string_view document, const std::vector<ReleaseKey>& keys,
                                                      std::string_view payload_type);

// A verified index of `product` that has not expired at `now_seconds` and
// whose channel and release versions all parse.
base::Result<Index, ReleaseError> open_index(std::string_view document, const std::vector<ReleaseKey>& keys,
                                             std::string_view product, std::uint64_t now_seconds);

}  // namespace marquen::release
