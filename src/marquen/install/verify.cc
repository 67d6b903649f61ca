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
// The file is read in blocks into a ring; the hasher takes each block from
// the ring while this thread copies it into the sealed file and reads the
// next. Blocks of 1 MiB keep the hash fed from cache-warm memory with few
// system calls, and eight of them let either thread run ahead when the
// other is held up.
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::uint64_t kRing = 8;

base::Result<VerifiedInstaller, std::string> fail(std::string text) { return base::make_unexpected(std::move(text)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

base::Result<void, std::string> write_all(int fd, const char* at, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return base::make_unexpected(system_text(errno));
    at += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

// Fills `block` from `file` until it is full or the file ends.
base::Result<std::size_t, std::string> read_block(int file, char* block, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(file, block + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::make_unexpected(system_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Reads `file` once and appends it to `sealed` while another thread hashes
// the same blocks: the bytes hashed are the bytes kept, and the copy overlaps
// the hash instead of adding to it. The hasher never touches the file, so
// nothing that changes the file meanwhile can split the two.
base::Result<std::string, std::string> copy_and_hash(int file, int sealed, std::uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::make_unexpected(std::string("SHA-256 is unavailable"));
  }
  std::unique_ptr<char[]> ring(new char[kRing * kBlock]);
  std::size_t lengths[kRing] = {};
  // Blocks handed to the hasher, with kEnded set once no more will come; and
  // blocks it has hashed, whose slots may be filled again.
  constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> filled{0};
  std::atomic<std::uint64_t> hashed{0};
  std::thread hasher([&] {
    for (std::uint64_t i = 0;;) {
      const std::uint64_t f = filled.load(std::memory_order_acquire);
      if (i < (f & ~kEnded)) {
        EVP_DigestUpdate(ctx.get(), ring.get() + (i % kRing) * kBlock, lengths[i % kRing]);
        hashed.store(++i, std::memory_order_release);
        hashed.notify_one();
      } else if (f & kEnded) {
        return;
      } else {
        filled.wait(f, std::memory_order_acquire);
      }
    }
  });
  std::string failure;
  std::uint64_t done = 0;
  std::uint64_t blocks = 0;
  while (done < size) {
    for (std::uint64_t h; blocks - (h = hashed.load(std::memory_order_acquire)) >= kRing;) {
      hashed.wait(h, std::memory_order_acquire);
    }
    char* block = ring.get() + (blocks % kRing) * kBlock;
    auto got = read_block(file, block, static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
    if (!got) {
      failure = std::move(got.error());
      break;
    }
    if (*got == 0) break;
    lengths[blocks % kRing] = *got;
    filled.store(++blocks, std::memory_order_release);
    filled.notify_one();
    if (auto kept = write_all(sealed, block, *got); !kept) {
      failure = std::move(kept.error());
      break;
    }
    done += *got;
  }
  filled.store(blocks | kEnded, std::memory_order_release);
  filled.notify_one();
  hasher.join();
  if (!failure.empty()) return base::make_unexpected(std::move(failure));
  // One more read past the end must find nothing: a file that grew since its
  // size was read is not the file of that size.
  char probe;
  auto more = read_block(file, &probe, 1);
  if (!more) return base::make_unexpected(std::move(more.error()));
  if (done != size || *more != 0) return base::make_unexpected(std::string(kWrongLength));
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
