/*
 * Reads and writes the parts that describe a setup file: a footer at the very end, a declaration
 * before it and a payload before that. Reading works backwards, since the fixed-size footer gives
 * the lengths that locate the other two. The declaration is opened with the release keys, its
 * content parsed as a manifest and compared with the expected target, and only then is the
 * payload's offset handed out. The payload bytes themselves are not read here. Failures travel up
 * as texts, and the first one ends the reading.
 */
#include "marquen/install/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log_json.h"
#include "marquen/release/json_members.h"
#include "marquen/release/version.h"

namespace marquen::install {

// Declared outside the unnamed namespace, since a declaration inside it would name a different
// function.
bool read_target(release::json_members::Reader& r, Target& out);

namespace {

using release::json_members::Members;
using release::json_members::object;
using release::json_members::Reader;

constexpr std::string_view kNotContainer = "not a self-contained installation";
constexpr std::string_view kNoFooter = "the installation footer is missing";
constexpr std::string_view kBadDeclarationLength = "invalid installation declaration length";
constexpr std::string_view kSectionsTooLarge = "installation sections exceed their file";
constexpr std::string_view kUnsignedLength = "the payload length is not the signed length";
constexpr std::string_view kOtherProduct = "the installation payload is not Norla Desktop for Windows";
constexpr std::string_view kOtherSystem = "the installation targets another system";
constexpr std::string_view kNotCanonical = "the installation version is not canonical";
constexpr std::string_view kNoExecutable = "the installation has no executable";
constexpr std::string_view kDigestLength = "the declared SHA-256 has the wrong length";

base::Result<void, std::string> fail(std::string_view text) { return base::make_unexpected(std::string(text)); }

// Little-endian: the loop starts at the last byte, so the bytes 01 02 followed by six zeros give
// 0x0201, or 513. The view must hold at least eight bytes.
std::uint64_t load_u64(std::string_view b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

// The inverse of load_u64, lowest byte first, independent of the machine's own byte order.
void store_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The case numbers are positions in the name list, so the two must change together. A false ok
// stops the object before the value is read, and names outside the list are skipped with their
// syntax checked.
bool read_payload(Reader& r, Payload& out) {
  Members<4> m({"size", "sha256", "unpacked_size", "unpacked_sha256"}, {true, true, true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_u64(out.size);
      case 1: return ok && r.read_string(out.sha256);
      case 2: return ok && r.read_u64(out.unpacked_size);
      case 3: return ok && r.read_string(out.unpacked_sha256);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

bool read_manifest_object(Reader& r, Manifest& out) {
  Members<4> m({"product", "version", "target", "payload"}, {true, true, true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.product);
      case 1: return ok && r.read_string(out.version);
      case 2: return ok && read_target(r, out.target);
      case 3: return ok && read_payload(r, out.payload);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

// The decoder's own faults first, then the length.
base::Result<void, std::string> check_digest_text(std::string_view hex) {
  // An empty text passes this test and the loop, and is then refused for its length.
  if (hex.size() % 2 != 0) return fail("odd number of hexadecimal digits");
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return fail("invalid hexadecimal character at index " + std::to_string(i));
  }
  // A SHA-256 is 32 bytes, hence 64 digits; either letter case is accepted.
  if (hex.size() != 64) return fail(kDigestLength);
  return {};
}

// Fills all n bytes or fails. pread may return fewer bytes than asked, so the loop continues from
// where it stopped, and a signal merely repeats the call. The descriptor's own file position does
// not move.
base::Result<void, std::string> read_at(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::make_unexpected(system_text(errno));
    }
    if (got == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

// The layout is payload size in bytes 0 to 7, declaration size in bytes 8 to 15, then the magic;
// read_footer depends on the same offsets.
std::string write_footer(const Footer& footer) {
  std::string out;
  out.reserve(kFooterSize);
  store_u64(out, footer.payload_size);
  store_u64(out, footer.declaration_size);
  out += kSetupMagic;
  return out;
}

base::Result<Footer, std::string> read_footer(std::string_view bytes) {
  // The size is tested first, so that the substr calls and load_u64 stay within the bytes.
  if (bytes.size() != kFooterSize || bytes.substr(16) != kSetupMagic) return base::make_unexpected(std::string(kNoFooter));
  Footer f{load_u64(bytes.substr(0, 8)), load_u64(bytes.substr(8, 8))};
  // The upper limit also bounds the buffer that read_setup_container allocates before anything has
  // been verified.
  if (f.declaration_size == 0 || f.declaration_size > kLargestDeclaration) {
    return base::make_unexpected(std::string(kBadDeclarationLength));
  }
  return f;
}

base::Result<Manifest, std::string> read_manifest(std::string_view json) {
  return release::json_members::read_document<Manifest>(json, read_manifest_object);
}

// Member names must match those that read_manifest looks up. Texts go through the JSON escaper,
// while the sizes are written as plain decimal numbers.
std::string write_manifest(const Manifest& m) {
  auto text = [](std::string_view s) {
    std::string out;
    base::log::append_json_string(out, s);
    return out;
  };
  return "{\"product\":" + text(m.product) + ",\"version\":" + text(m.version) + ",\"target\":{\"os\":" +
         text(m.target.os) + ",\"arch\":" + text(m.target.arch) + "},\"payload\":{\"size\":" +
         std::to_string(m.payload.size) + ",\"sha256\":" + text(m.payload.sha256) +
         ",\"unpacked_size\":" + std::to_string(m.payload.unpacked_size) +
         ",\"unpacked_sha256\":" + text(m.payload.unpacked_sha256) + "}}";
}

// Product and target come first, so a file meant for something else is named as such before its
// details are judged. The digests are checked for form only.
base::Result<void, std::string> check_manifest(const Manifest& m, const Target& expected) {
  if (m.product != release::kDesktopProduct) return fail(kOtherProduct);
  if (m.target != expected) {
    return fail(kOtherSystem);
  }
  if (!release::ReleaseVersion::parse(m.version)) return fail(kNotCanonical);
  if (m.payload.size == 0 || m.payload.unpacked_size == 0) return fail(kNoExecutable);
  if (auto ok = check_digest_text(m.payload.sha256); !ok) return ok;
  return check_digest_text(m.payload.unpacked_sha256);
}

base::Result<SetupContainer, std::string> read_setup_container(int fd, const Target& expected,
                                                               const std::vector<release::ReleaseKey>& keys) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::make_unexpected(system_text(errno));
  // Requiring one byte more than the footer also keeps the unsigned subtractions below from
  // wrapping.
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kFooterSize + 1)) {
    return base::make_unexpected(std::string(kNotContainer));
  }
  const auto n = static_cast<std::uint64_t>(st.st_size);
  std::string footer_bytes(kFooterSize, '\0');
  if (auto r = read_at(fd, footer_bytes.data(), kFooterSize, n - kFooterSize); !r) return base::make_unexpected(r.error());
  auto footer = read_footer(footer_bytes);
  if (!footer) return base::make_unexpected(footer.error());
  const std::uint64_t rest = n - kFooterSize;
  const std::uint64_t d = footer->declaration_size;
  const std::uint64_t p = footer->payload_size;
  // The test of d comes first so that rest - d cannot wrap, and p is never added to d, which could
  // overflow. With rest 1000 and d 200, p may be at most 799, so at least one byte precedes the
  // payload.
  if (rest < d || p >= rest - d) return base::make_unexpected(std::string(kSectionsTooLarge));
  SetupContainer out;
  out.declaration.assign(static_cast<std::size_t>(d), '\0');
  if (auto r = read_at(fd, out.declaration.data(), out.declaration.size(), rest - d); !r) {
    return base::make_unexpected(r.error());
  }
  auto payload = release::open_envelope(out.declaration, keys, kDeclarationType);
  if (!payload) return base::make_unexpected(std::move(payload.error().text));
  auto manifest = read_manifest(payload->as_string_view());
  if (!manifest) return base::make_unexpected(manifest.error());
  if (auto ok = check_manifest(*manifest, expected); !ok) return base::make_unexpected(ok.error());
  // The footer lies outside the declaration, so its payload length counts only if the manifest
  // states the same one.
  if (p != manifest->payload.size) return base::make_unexpected(std::string(kUnsignedLength));
  out.manifest = std::move(*manifest);
  // With rest 1000, d 200 and p 700, the declaration starts at 800 and the payload at 100.
  out.payload_offset = rest - d - p;
  return out;
}

base::Result<SetupContainer, std::string> read_setup_container(const std::filesystem::path& path,
                                                               const Target& expected,
                                                               const std::vector<release::ReleaseKey>& keys) {
  // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP, which is reported
  // as not being an installation.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::make_unexpected(std::string(kNotContainer));
    return base::make_unexpected(system_text(errno));
  }
  // The overload taking a descriptor leaves it open, so it is closed here whether reading
  // succeeded or not.
  auto out = read_setup_container(fd, expected, keys);
  ::close(fd);
  return out;
}

}  // namespace marquen::install
