#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "marquen/install/record.h"
#include "marquen/release/envelope.h"

// The self-contained installer: the installer's own program, then the packed
// payload (P bytes), then the signed declaration (D bytes), then a 32-byte
// footer: P and D as unsigned 64-bit little-endian and "MARQUEN.SETUP.01".
namespace marquen::install {

inline constexpr std::string_view kSetupMagic = "MARQUEN.SETUP.01";
inline constexpr std::string_view kDeclarationType = "application/vnd.marquen.desktop-installation.v1+json";
inline constexpr std::size_t kFooterSize = 32;
inline constexpr std::uint64_t kLargestDeclaration = 262144;

struct Payload {
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t unpacked_size = 0;
  std::string unpacked_sha256;
};

struct Manifest {
  std::string product;
  std::string version;
  Target target;
  Payload payload;
};

struct Footer {
  std::uint64_t payload_size = 0;
  std::uint64_t declaration_size = 0;
};

// The 32 footer bytes; `read_footer` is its strict reading (magic, then the
// declaration's length limit).
std::string write_footer(const Footer& footer);
base::Result<Footer, std::string> read_footer(std::string_view bytes);

base::Result<Manifest, std::string> read_manifest(std::string_view json);
std::string write_manifest(const Manifest& manifest);
base::Result<void, std::string> check_manifest(const Manifest& manifest, const Target& expected);

struct SetupContainer {
  Manifest manifest;
  std::string declaration;
  std::uint64_t payload_offset = 0;
};

// Reads and checks footer and declaration of the open file `fd` (read with
// pread; the offset is left alone), never the payload.
base::Result<SetupContainer, std::string> read_setup_container(int fd, const Target& expected,
                                                               const std::vector<release::ReleaseKey>& keys);
base::Result<SetupContainer, std::string> read_setup_container(const std::filesystem::path& path,
                                                               const Target& expected,
                                                               const std::vector<release::ReleaseKey>& keys);

}  // namespace marquen::install
