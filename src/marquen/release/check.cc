/*
 * Turns a signed release index into one of three answers: up to date, an offer, or a failure text.
 * A check parses the client's own version, fetches the index, tests the clock, opens the index
 * against the keys and compares its sequence with the saved one, and only then chooses a release
 * and a download address. The order matters: nothing in the index is used before its signature is
 * accepted. Failures up to the replay test carry no sequence, while a failure in choosing still
 * reports the accepted one.
 */
#include "marquen/release/check.h"

#include <curl/curl.h>

#include <chrono>

#include "base/clock.h"

namespace marquen::release {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(30);

constexpr std::string_view kDevelopmentBuild = "当前为开发构建，请使用正式安装包检查更新";
constexpr std::string_view kCannotConnect = "无法连接更新服务";
constexpr std::string_view kServiceError = "更新服务返回错误";
constexpr std::string_view kTooLarge = "发行索引过大";
constexpr std::string_view kReadFailed = "读取发行索引失败";
constexpr std::string_view kBadClock = "系统时间无效";
constexpr std::string_view kNotVerified = "发行索引验证失败";
constexpr std::string_view kReplay = "拒绝回放旧的发行索引";
constexpr std::string_view kNoVersion = "无法读取系统版本：";
constexpr std::string_view kNoMirror = "发行索引没有可用的 HTTPS 下载地址";

// With a cause the text reads "message: cause"; without one the separator is left out. The
// sequence stays absent, so use this only before the index is accepted.
IndexCheck failed(std::string_view message, std::string_view cause = {}) {
  std::string text(message);
  if (!cause.empty()) text += ": " + std::string(cause);
  return IndexCheck{std::nullopt, CheckFailed{std::move(text)}};
}

// Owns the handle, hence no copies, which would free it twice. The handle is null when allocation
// fails, so test h before using it.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  bool has(CURLUPart part) const {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(h, part, &value, 0);
    curl_free(value);
    return rc == CURLUE_OK;
  }
  bool is_https() const {
    char* scheme = nullptr;
    // The comparison runs only after a successful get, so a null scheme never reaches string_view.
    bool https = curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https";
    curl_free(scheme);
    return https;
  }
};

// `path` resolved against `mirror`, when both are HTTPS and carry no
// credentials.
std::optional<std::string> download_address(const std::string& mirror, const std::string& path) {
  UrlHandle url;
  if (!url.h || curl_url_set(url.h, CURLUPART_URL, mirror.c_str(), 0) != CURLUE_OK || !url.is_https()) {
    return std::nullopt;
  }
  // With a URL already set, a further one is resolved as a reference to it.
  if (curl_url_set(url.h, CURLUPART_URL, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // The result is tested again because path may be a full URL that replaces the mirror's scheme
  // and host. For a relative path the mirror's trailing slash counts: "b" against /a/ gives /a/b,
  // but against /a gives /b.
  if (!url.is_https() || url.has(CURLUPART_USER) || url.has(CURLUPART_PASSWORD)) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(url.h, CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string index_address(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // kIndexPath begins with a slash, so the ones ending base were stripped to avoid a double slash.
  return std::string(base) + std::string(kIndexPath);
}

base::Result<std::optional<UpdateOffer>, std::string> choose_update_offer(const Index& index,
                                                                          const ReleaseVersion& running,
                                                                          const SystemQuery& running_system) {
  const std::string channel = running.rc ? "rc" : "stable";
  auto system = running_system();
  if (!system) return base::make_unexpected(std::string(kNoVersion) + system.error());
  auto choice = choose_update(index, channel, running, *system, kRunningOs, kArtifactFormat);
  if (!choice) return base::make_unexpected(std::move(choice.error().text));
  // An empty choice is a success without an offer, which the caller reads as up to date.
  if (!*choice) return std::optional<UpdateOffer>();
  const UpdateChoice& chosen = **choice;
  // The first mirror that yields an acceptable address wins, in index order, and no connection is
  // tried. If the first is plain HTTP and the second HTTPS, the second is used; an empty list ends
  // in the error below.
  for (const std::string& mirror : index.mirrors) {
    if (auto url = download_address(mirror, chosen.artifact.path)) {
      return std::optional<UpdateOffer>(UpdateOffer{chosen.release.version, std::move(*url), chosen.artifact.sha256,
                                                    channel, chosen.artifact.size, index.sequence});
    }
  }
  return base::make_unexpected(std::string(kNoMirror));
}

base::Task<IndexCheck> check_release_index(ReleaseCheckSetup setup, std::uint64_t saved_sequence) {
  auto own = ReleaseVersion::parse(setup.own_version);
  if (!own) co_return failed(kDevelopmentBuild);

  http::Request request;
  request.url = setup.index_url;
  request.timeout = kTimeLimit;
  // The client stops reading past the limit, so a larger answer is never held.
  request.body_limit = kLargestIndex;
  // setup is taken by value, so its keys and query are still there when the coroutine resumes.
  auto answer = co_await setup.http->send(std::move(request));
  if (!answer) {
    switch (answer.error().kind) {
      case http::HttpError::Kind::body_limit: co_return failed(kTooLarge);
      case http::HttpError::Kind::body:
      case http::HttpError::Kind::truncated: co_return failed(kReadFailed, answer.error().text());
      // A time limit that passes is told as no answer: the index is read as
      // one whole answer, so a stall before the head and one inside the
      // body look alike here.
      default: co_return failed(kCannotConnect, answer.error().text());
    }
  }
  // Other statuses go on to open_index, which must still accept the body.
  if (answer->status >= 400 && answer->status <= 599) {
    co_return failed(kServiceError, "HTTP status " + std::to_string(answer->status));
  }

  const auto now = base::clock_of(co_await base::asio::this_coro::executor).system_now();
  // floor rounds towards the past: half a second before 1970 becomes -1 and is refused below,
  // where a truncating cast would give 0.
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  // Must precede the unsigned cast, which would turn -1 into 18446744073709551615, a time far in
  // the future.
  if (since_epoch.count() < 0) {
    co_return failed(kBadClock, "the clock is set before 1970-01-01 00:00:00 UTC");
  }

  auto index = open_index(answer->body.as_string_view(), setup.keys, kDesktopProduct,
                          static_cast<std::uint64_t>(since_epoch.count()));
  if (!index) co_return failed(kNotVerified, index.error().text);
  // An equal sequence passes, so the same index can be checked again: with 6 saved, 6 is accepted
  // and 5 refused.
  if (index->sequence < saved_sequence) co_return failed(kReplay);

  // Starts as up to date; an empty offer leaves it so, and the accepted sequence survives a failed
  // choice.
  IndexCheck result{index->sequence, UpToDate{}};
  auto offer = choose_update_offer(*index, *own, setup.running_system);
  if (!offer) {
    result.state = CheckFailed{std::move(offer.error())};
  } else if (*offer) {
    result.state = std::move(**offer);
  }
  co_return result;
}

}  // namespace marquen::release
