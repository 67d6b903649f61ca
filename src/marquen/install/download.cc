/*
 * Takes an update from the offer to the hand-over. `install_update` first refuses what cannot be
 * installed, then clears old downloads, makes a fresh directory and lets `download_installer`
 * stream the body into it; the verified result goes on to `hand_over`. A local guard removes the
 * directory on failure until the verification takes it over. File writes and the verification run
 * through `spawn_blocking`, and each failure comes back as a text meant for display.
 */
#include "marquen/install/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <span>

#include "base/blocking.h"
#include "base/race.h"
#include "marquen/install/record.h"
#include "marquen/install/verify.h"

namespace marquen::install {

namespace {

constexpr std::string_view kNoOffer = "没有已经验证的更新安装包";
constexpr std::string_view kNotInstalled = "当前不是已安装的客户端，请先使用完整安装包安装";
constexpr std::string_view kNoSize = "更新安装包长度无效";
constexpr std::string_view kHeadLate = "连接更新下载超时";
constexpr std::string_view kCannotDownload = "无法下载更新安装包";
constexpr std::string_view kServiceError = "更新下载服务返回错误";
constexpr std::string_view kNotHttps = "更新下载重定向到非 HTTPS 地址";
constexpr std::string_view kLengthMismatch = "更新下载长度与签名索引不符";
constexpr std::string_view kStalled = "更新下载长时间没有响应";
constexpr std::string_view kReadFailed = "读取更新安装包失败";
constexpr std::string_view kTooLong = "更新安装包超过签名声明的长度";
constexpr std::string_view kSaveFailed = "保存更新安装包失败";
constexpr std::string_view kIncomplete = "更新安装包下载不完整";

using Out = base::Result<MaintenanceHold, std::string>;

Out fail(std::string_view text, std::string_view cause = {}) {
  std::string t(text);
  if (!cause.empty()) t += ": " + std::string(cause);
  return base::make_unexpected(std::move(t));
}

// Removed with its content unless the hand-over keeps it.
struct UpdateDirectory {
  std::filesystem::path path;
  bool owned = true;
  ~UpdateDirectory() {
    if (!owned) return;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path, ignored);
  }
};

// Creates a new directory with a random name. The "update-" prefix is what
// `prepare_updates_directory` looks for when it cleans up later. mkdir fails with EEXIST if the
// name is taken, even by a symlink, so success proves the directory is new; only that error leads
// to another of the 16 attempts.
base::Result<std::filesystem::path, std::string> make_update_directory(const std::filesystem::path& updates) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // Both bounds are included: 62 characters at indices 0 to 61, leaving out the terminating null
  // at index 62.
  std::uniform_int_distribution<int> pick(0, 61);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = "update-";
    for (int i = 0; i < 6; ++i) name += kChars[pick(rd)];
    std::filesystem::path dir = updates / name;
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::make_unexpected(system_text(errno));
  }
  return base::make_unexpected(system_text(EEXIST));
}

base::Result<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_unexpected(system_text(errno));
    }
    // A write may take only part of the bytes: if 600 of 1000 were written, the next round starts
    // at byte 600.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Sole owner of a descriptor. Moving leaves -1 behind, so the number is closed once, although it
// travels from the blocking lambda through a Result into the coroutine.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// "https" in any letter case, as URL schemes compare.
bool is_https(std::string_view url) {
  auto colon = url.find(':');
  return colon != std::string_view::npos && http::equals_ignoring_ascii_case(url.substr(0, colon), "https");
}

// A missing header is no mismatch, since a chunked answer has none; the final byte count covers
// that case. A header that is present must be a plain decimal number and nothing else: for size
// 1000, "1000" matches, while "1000 ", "+1000" and an empty value do not.
bool declares_other_length(const std::string* declared, std::uint64_t size) {
  if (!declared) return false;
  std::uint64_t n = 0;
  const char* end = declared->data() + declared->size();
  auto [at, ec] = std::from_chars(declared->data(), end, n);
  return ec != std::errc() || at != end || declared->empty() || n != size;
}

}  // namespace

base::Result<std::filesystem::path, std::string> prepare_updates_directory(const std::filesystem::path& user_dir) {
  const std::filesystem::path updates = user_dir / "updates";
  std::error_code ec;
  std::filesystem::create_directories(updates, ec);
  if (ec) return base::make_unexpected(ec.message());
  auto pins = pin_parent_directories(updates / kInstallerName);
  if (!pins) return base::make_unexpected(pins.error());
  for (const auto& entry : std::filesystem::directory_iterator(updates, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names with the prefix are touched, and in them only a regular file with the installer's
    // name. The closing rmdir succeeds only on an empty directory, so one that holds anything else
    // stays.
    if (!name.starts_with("update-")) continue;
    const std::filesystem::path setup = entry.path() / kInstallerName;
    {
      // The installer is examined and unlinked relative to this parent descriptor rather than by
      // its path. The inner block releases the pins before the directory itself is removed.
      auto entry_pins = pin_parent_directories(setup);
      if (!entry_pins) continue;
      struct stat st {};
      if (::fstatat(entry_pins->parent(), std::string(kInstallerName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        ::unlinkat(entry_pins->parent(), std::string(kInstallerName).c_str(), 0);
      }
    }
    ::rmdir(entry.path().c_str());
  }
  return updates;
}

// `offer.size` must not be zero, because the percentage divides by it; `install_update` refuses
// that case beforehand.
base::Task<base::Result<void, std::string>> download_installer(http::HttpClient& http,
                                                               const release::UpdateOffer& offer,
                                                               const std::filesystem::path& file,
                                                               const DownloadLimits& limits,
                                                               const std::function<void(UpdateProgress)>& report) {
  using Done = base::Result<void, std::string>;
  auto failed = [](std::string_view text, std::string_view cause = {}) -> Done {
    std::string t(text);
    if (!cause.empty()) t += ": " + std::string(cause);
    return base::make_unexpected(std::move(t));
  };
  const std::uint64_t size = offer.size;
  auto created = co_await base::spawn_blocking([&]() -> base::Result<FileDescriptor, std::string> {
    // O_CREAT with O_EXCL refuses a name that already exists, a symlink included, so the body
    // never lands in a file somebody else prepared.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return base::make_unexpected(system_text(errno));
    return FileDescriptor(fd);
  });
  if (!created) co_return failed(created.error());
  FileDescriptor out = std::move(*created);

  http::Request request;
  request.url = offer.url;
  // A compressed body would have another length than the signed one, which both the header check
  // and the byte count rely on.
  request.headers.add("Accept-Encoding", "identity");
  // The client refuses the first byte past the signed length, before it is
  // handed over, so the file never grows beyond it.
  request.body_limit = size < SIZE_MAX ? static_cast<std::size_t>(size) : SIZE_MAX;
  request.timeout = http::kNoTimeLimit;
  // The outer result tells whether the time limit passed, the inner one whether the request
  // failed. A connect timeout inside the client gets the same text as a late head.
  auto opened = co_await base::timeout(limits.head, http.open(std::move(request)));
  if (!opened) co_return failed(kHeadLate);
  if (!*opened) {
    const http::HttpError& e = opened->error();
    co_return e.kind == http::HttpError::Kind::connect_timeout ? failed(kHeadLate) : failed(kCannotDownload, e.text());
  }
  http::ResponseStream& answer = **opened;
  const http::ResponseHead& head = answer.head();
  if (head.status >= 400 && head.status <= 599) {
    co_return failed(kServiceError, "HTTP status " + std::to_string(head.status));
  }
  // This looks at the address of the answer, not at `offer.url`, because a redirect may have led
  // elsewhere. It comes before any of the body is written.
  if (!is_https(head.url)) co_return failed(kNotHttps);
  if (declares_other_length(head.headers.find("content-length"), size)) co_return failed(kLengthMismatch);

  std::uint64_t done = 0;
  unsigned reported = 0;
  while (true) {
    // Three layers: the time limit, the HTTP result, and an optional piece that is empty at the
    // end of the body.
    auto piece = co_await base::timeout(limits.piece, answer.next());
    if (!piece) co_return failed(kStalled);
    if (!*piece) {
      const http::HttpError& e = piece->error();
      switch (e.kind) {
        case http::HttpError::Kind::body_limit: co_return failed(kTooLong);
        case http::HttpError::Kind::timeout: co_return failed(kStalled);
        case http::HttpError::Kind::truncated: co_return failed(kIncomplete);
        default: co_return failed(kReadFailed, e.text());
      }
    }
    if (!**piece) break;
    const base::Bytes bytes = std::move(***piece);
    // Waiting for the write before asking for the next piece keeps the pieces in order and keeps
    // `bytes` alive while the lambda refers to it.
    auto written = co_await base::spawn_blocking([&] { return write_all(out.fd, bytes.span()); });
    if (!written) co_return failed(kSaveFailed, written.error());
    done += bytes.size();
    // The wide type keeps `done * 100` from overflowing 64 bits. Division rounds down: of 1000
    // bytes, 9 give 0 and report nothing, 10 give 1, and 999 give 99, so 100 is reported only for
    // the full length.
    const auto percent = static_cast<unsigned>(static_cast<unsigned __int128>(done) * 100 / size);
    if (percent != reported) {
      reported = percent;
      report(update_progress::Downloading{done, size});
    }
  }
  // A chunked body can end properly and still be short, for example 999 of 1000 bytes.
  if (done != size) co_return failed(kIncomplete);
  // Write errors the system has held back show up in fsync, so success is returned only after it.
  auto flushed = co_await base::spawn_blocking([&]() -> Done {
    if (::fsync(out.fd) != 0) return base::make_unexpected(system_text(errno));
    return {};
  });
  if (!flushed) co_return failed(flushed.error());
  co_return Done();
}

// The parameters are taken by value because they must outlive the caller's statement while the
// coroutine is suspended.
base::Task<Out> install_update(std::optional<release::UpdateOffer> offer, UpdateSetup setup,
                               std::function<void(UpdateProgress)> report) {
  if (!offer) co_return fail(kNoOffer);
  auto root = find_installation(setup.executable);
  if (!root) co_return fail(root.error());
  if (!*root) co_return fail(kNotInstalled);
  if (offer->size == 0) co_return fail(kNoSize);

  if (setup.user_dir.empty()) co_return fail("无法取得当前用户目录");
  auto updates = co_await base::spawn_blocking([&] { return prepare_updates_directory(setup.user_dir); });
  if (!updates) co_return fail(updates.error());
  auto made = make_update_directory(*updates);
  if (!made) co_return fail(made.error());
  // From here on, every early return also deletes the directory, up to the point where `owned` is
  // cleared.
  UpdateDirectory directory{*made};

  auto downloaded =
      co_await download_installer(*setup.http, *offer, directory.path / kInstallerName, setup.download, report);
  if (!downloaded) co_return fail(downloaded.error());

  report(update_progress::Verifying{});
  // These values come from the offer, not from the download, so the file is measured against what
  // was announced.
  ExpectedInstaller expected{offer->size, offer->sha256, offer->version};
  directory.owned = false;  // the verification owns it now
  auto verified = co_await base::spawn_blocking(
      [&] { return verify_downloaded_installer(directory.path, expected, setup.keys); });
  if (!verified) co_return fail(verified.error());
  HandOverRequest hand{root->value().string(), offer->version, offer->size, offer->sha256, offer->sequence,
                       offer->channel};
  // The registry is always taken from `setup`, while a user directory already set in the hand-over
  // options is kept.
  setup.hand_over.registry = setup.registry;
  if (setup.hand_over.user_dir.empty()) setup.hand_over.user_dir = setup.user_dir;
  co_return co_await hand_over(std::move(*verified), std::move(hand),
                               [report](HandOverStage stage) {
                                 if (stage == HandOverStage::waiting) {
                                   report(update_progress::Waiting{});
                                 } else {
                                   report(update_progress::Installing{});
                                 }
                               },
                               setup.hand_over);
}

}  // namespace marquen::install
