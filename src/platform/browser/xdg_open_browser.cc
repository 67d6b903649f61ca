#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base/blocking.h"
#include "platform/browser/browser.h"

extern char** environ;

namespace platform {
namespace {

// How long the opener may take to hand the address over before we stop
// waiting for its verdict and let it run on.
constexpr auto kOpenerVerdictLimit = std::chrono::seconds(10);

bool is_web_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme != "http" && scheme != "https") return false;
  // A control character or blank could make the opener see something else.
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return url.substr(colon + 1).starts_with("//");
}

std::string errno_text(int err) { return std::strerror(err); }

// Waits for the opener to report; one that is still busy after the limit is
// taken as started and reaped in the background.
std::string await_opener(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + kOpenerVerdictLimit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
      return "xdg-open ended by signal " + std::to_string(WTERMSIG(status));
    }
    if (r < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= until) {
      std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class XdgOpenBrowser final : public Browser {
 public:
  base::Task<base::Result<void, std::string>> open(std::string url) override {
    if (!is_web_address(url)) {
      co_return base::make_unexpected(std::string("only http and https addresses are opened"));
    }
    std::string failure = co_await base::spawn_blocking([url = std::move(url)]() -> std::string {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The opener may start a browser that lives on; it must not inherit
      // our sockets (the sign-in listener among them) or other files.
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      char program[] = "xdg-open";
      std::string arg = url;
      char* argv[] = {program, arg.data(), nullptr};
      pid_t pid = 0;
      int err = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      if (err != 0) return "xdg-open cannot be started: " + errno_text(err);
      return await_opener(pid);
    });
    if (!failure.empty()) co_return base::make_unexpected(std::move(failure));
    co_return base::Result<void, std::string>{};
  }
};

}  // namespace

std::shared_ptr<Browser> system_browser() { return std::make_shared<XdgOpenBrowser>(); }

}  // namespace platform
