#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The JSON records of the signed release index: the envelope that carries a
// signed payload, and the index itself. Reading checks the form only
// (types, required and repeated members); what the values must satisfy is
// checked when an index is opened (`open_index`).
namespace marquen::release {

inline constexpr std::string_view kIndexPayloadType = "application/vnd.marquen.release-index.v1+json";
inline constexpr std::string_view kInstallationPayloadType =
    "application/vnd.marquen.desktop-installation.v1+json";

struct EnvelopeSignature {
  std::string keyid;  // required, never compared
  std::string sig;    // Base64 of 64 bytes
};

struct Envelope {
  std::string payload_type;
  std::string payload;  // Base64
  std::vector<EnvelopeSignature> signatures;
};

struct Channel {
  std::string version;
  std::uint64_t rollout_seconds = 0;
  std::optional<std::string> minimum_version;
  std::uint64_t minimum_grace_seconds = 3600;
  friend bool operator==(const Channel&, const Channel&) = default;
};

struct Artifact {
  std::string os;
  std::string arch;
  std::string format;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t unpacked_size = 0;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Release {
  std::string version;
  std::uint64_t published_at = 0;
  std::optional<std::string> updates_from;
  std::vector<std::string> systems;
  std::vector<Artifact> artifacts;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Index {
  std::string product;
  std::uint64_t sequence = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::vector<std::string> mirrors;
  std::map<std::string, Channel> channels;  // by name, byte order
  std::vector<Release> releases;            // list order decides ties
};

// The error is the JSON reader's text ("missing field `mirrors` at line 1
// column 80").
base::Result<Envelope, std::string> read_envelope(std::string_view json);
base::Result<Index, std::string> read_index(std::string_view json);

}  // namespace marquen::release
