#include "marquen/install/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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
    std::filesystem::remove_all(path, ignored);
  }
};

base::Result<std::filesystem::path, std::string> make_update_directory(const std::filesystem::path& updates) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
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

base::Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_unexpected(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates "setup.exe" (never opening one that exists), writes and flushes.
base::Result<void, std::string> save_installer(const std::filesystem::path& path, std::string_view bytes,
                                               bool& write_failed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return base::make_unexpected(system_text(errno));
  auto written = write_all(fd, bytes);
  if (!written) write_failed = true;
  if (written && ::fsync(fd) != 0) written = base::make_unexpected(system_text(errno));
  ::close(fd);
  return written;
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
    if (!name.starts_with("update-")) continue;
    const std::filesystem::path setup = entry.path() / kInstallerName;
    {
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
  UpdateDirectory directory{*made};

  http::Request request;
  request.url = offer->url;
  request.headers.add("Accept-Encoding", "identity");
  // One byte past the signed size is still taken, so that a declared length
  // can be told apart from a body that runs over.
  request.body_limit = offer->size < SIZE_MAX ? static_cast<std::size_t>(offer->size) + 1 : SIZE_MAX;
  request.timeout = setup.head_limit + setup.per_mebibyte * static_cast<std::int64_t>(offer->size >> 20);
  auto answer = co_await setup.http->send(std::move(request));
  if (!answer) {
    switch (answer.error().kind) {
      case http::HttpError::Kind::body_limit: co_return fail(kTooLong);
      case http::HttpError::Kind::body: co_return fail(kReadFailed, answer.error().text());
      case http::HttpError::Kind::connect_timeout: co_return fail(kHeadLate);
      case http::HttpError::Kind::timeout: co_return fail(kStalled);
      default: co_return fail(kCannotDownload, answer.error().text());
    }
  }
  if (answer->status >= 400 && answer->status <= 599) {
    co_return fail(kServiceError, "HTTP status " + std::to_string(answer->status));
  }
  if (const std::string* declared = answer->headers.find("content-length");
      declared && *declared != std::to_string(offer->size)) {
    co_return fail(kLengthMismatch);
  }
  const std::string_view body = answer->body.as_string_view();
  if (body.size() > offer->size) co_return fail(kTooLong);
  if (body.size() < offer->size) co_return fail(kIncomplete);
  report(update_progress::Downloading{offer->size, offer->size});

  const std::filesystem::path path = directory.path / kInstallerName;
  bool write_failed = false;
  auto saved = co_await base::spawn_blocking([&] { return save_installer(path, body, write_failed); });
  if (!saved) co_return write_failed ? fail(kSaveFailed, saved.error()) : fail(saved.error());
  answer->body = {};

  report(update_progress::Verifying{});
  ExpectedInstaller expected{offer->size, offer->sha256, offer->version};
  directory.owned = false;  // the verification owns it now
  auto verified = co_await base::spawn_blocking(
      [&] { return verify_downloaded_installer(directory.path, expected, setup.keys); });
  if (!verified) co_return fail(verified.error());

  HandOverRequest hand{root->value().string(), offer->version, offer->size, offer->sha256, offer->sequence,
                       offer->channel};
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
