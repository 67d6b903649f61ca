#include "marquen/install/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "marquen/install/container.h"

namespace marquen::install {

namespace {

constexpr std::string_view kNotRegular = "更新安装包不是普通文件";
constexpr std::string_view kWrongLength = "更新安装包长度与签名索引不符";
constexpr std::string_view kWrongDigest = "更新安装包 SHA-256 与签名索引不符";
constexpr std::string_view kWrongVersion = "更新安装包版本与签名索引不符";
constexpr std::size_t kBlock = 65536;
// How much arrives before the hasher is woken.
constexpr std::size_t kTell = 1 << 20;

base::Result<VerifiedInstaller, std::string> fail(std::string text) { return base::make_unexpected(std::move(text)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Mapping {
  void* at = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads `file` once, in blocks, into the mapping of `sealed` while another
// thread hashes what has arrived: the bytes hashed are the bytes kept, and
// the copy overlaps the hash instead of adding to it.
base::Result<std::string, std::string> copy_and_hash(int file, int sealed, std::uint64_t size) {
  if (::ftruncate(sealed, static_cast<off_t>(size)) != 0) return base::make_unexpected(system_text(errno));
  Mapping map;
  map.size = static_cast<std::size_t>(size);
  map.at = ::mmap(nullptr, map.size, PROT_READ | PROT_WRITE, MAP_SHARED, sealed, 0);
  if (map.at == MAP_FAILED) return base::make_unexpected(system_text(errno));
  auto* bytes = static_cast<char*>(map.at);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::make_unexpected(std::string("SHA-256 is unavailable"));
  }

  // The bytes in place, with kEnded set once reading has stopped: every
  // change of the value wakes the hasher, the last one included.
  constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> arrived{0};
  std::string failure;
  std::thread hasher([&] {
    std::uint64_t hashed = 0;
    while (true) {
      const std::uint64_t v = arrived.load(std::memory_order_acquire);
      const std::uint64_t now = v & ~kEnded;
      if (now > hashed) {
        EVP_DigestUpdate(ctx.get(), bytes + hashed, static_cast<std::size_t>(now - hashed));
        hashed = now;
      } else if (v & kEnded) {
        return;
      } else {
        arrived.wait(v, std::memory_order_acquire);
      }
    }
  });
  std::size_t done = 0;
  std::size_t told = 0;
  while (true) {
    std::size_t want = done < map.size ? std::min(kBlock, map.size - done) : 0;
    // One more read past the end must find nothing: a file that grew since
    // its size was read is not the file of that size.
    char probe;
    ssize_t got = want ? ::read(file, bytes + done, want) : ::read(file, &probe, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = system_text(errno);
      break;
    }
    if (got == 0) break;
    if (!want) {
      failure = std::string(kWrongLength);
      break;
    }
    done += static_cast<std::size_t>(got);
    if (done - told >= kTell) {
      told = done;
      arrived.store(done, std::memory_order_release);
      arrived.notify_one();
    }
  }
  if (failure.empty() && done != map.size) failure = std::string(kWrongLength);
  arrived.store(done | kEnded, std::memory_order_release);
  arrived.notify_one();
  hasher.join();
  if (!failure.empty()) return base::make_unexpected(std::move(failure));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

VerifiedInstaller::VerifiedInstaller(VerifiedInstaller&& o) noexcept
    : path_(std::move(o.path_)), pins_(std::move(o.pins_)), sealed_(std::exchange(o.sealed_, -1)),
      version_(std::move(o.version_)), sha256_(std::move(o.sha256_)), size_(o.size_),
      directory_(std::exchange(o.directory_, std::nullopt)) {}

VerifiedInstaller::~VerifiedInstaller() {
  if (sealed_ >= 0) ::close(sealed_);
  if (directory_) {
    std::error_code ignored;
    std::filesystem::remove_all(*directory_, ignored);
  }
}

base::Result<VerifiedInstaller, std::string> verify_installer_file(const std::filesystem::path& path,
                                                                   const ExpectedInstaller& expected,
                                                                   const std::vector<release::ReleaseKey>& keys) {
  auto pins = pin_parent_directories(path);
  if (!pins) return fail(std::move(pins.error()));
  Fd file{::openat(pins->parent(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ELOOP) return fail(std::string(kNotRegular));
    return fail(system_text(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
  if (expected.size == 0 || static_cast<std::uint64_t>(st.st_size) != expected.size) {
    return fail(std::string(kWrongLength));
  }

  Fd sealed{::memfd_create("marquen-norla-setup", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (sealed.fd < 0) return fail(system_text(errno));
  auto digest = copy_and_hash(file.fd, sealed.fd, expected.size);
  if (!digest) return fail(std::move(digest.error()));
  if (::fcntl(sealed.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return fail(system_text(errno));
  }
  if (!equal_ignoring_ascii_case(*digest, expected.sha256)) return fail(std::string(kWrongDigest));

  auto container = read_setup_container(sealed.fd, running_target(), keys);
  if (!container) return fail(std::move(container.error()));
  if (container->manifest.version != expected.version) return fail(std::string(kWrongVersion));
  return VerifiedInstaller(path, std::move(*pins), sealed.release(), expected);
}

base::Result<VerifiedInstaller, std::string> verify_downloaded_installer(const std::filesystem::path& directory,
                                                                         const ExpectedInstaller& expected,
                                                                         const std::vector<release::ReleaseKey>& keys) {
  auto verified = verify_installer_file(directory / kInstallerName, expected, keys);
  if (!verified) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return verified;
  }
  verified->directory_ = directory;
  return verified;
}

}  // namespace marquen::install
