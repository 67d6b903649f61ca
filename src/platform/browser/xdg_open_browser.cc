#include <fcntl.h>
#include <poll.h>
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
#include "base/log.h"
#include "platform/browser/browser.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view kLogTarget = "marquen_norla_desktop::system_open";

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

// The last bytes the opener wrote, cut to whole lines where it can be.
constexpr std::size_t kKeptOutput = 2048;

void keep_output(std::string& kept, const char* data, std::size_t n) {
  kept.append(data, n);
  if (kept.size() > 2 * kKeptOutput) kept.erase(0, kept.size() - kKeptOutput);
}

std::string last_lines(std::string kept) {
  if (kept.size() > kKeptOutput) {
    kept.erase(0, kept.size() - kKeptOutput);
    if (auto nl = kept.find('\n'); nl != std::string::npos) kept.erase(0, nl + 1);
  }
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
  return kept;
}

// Reads what is there without waiting; false once the writers are gone.
bool drain(int fd, std::string& kept) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keep_output(kept, buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

struct OpenerOutcome {
  std::string failure;  // empty: handed over
  std::string output;   // its last lines
  bool output_open = false;  // something it started still holds the pipe
};

// A browser the opener started may live on with our pipe as its output: it
// is read (and dropped) until the last writer is gone, so that no write of
// it ever meets a closed pipe.
void drain_until_closed(int fd) {
  std::thread([fd] {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    ::close(fd);
  }).detach();
}

// Waits for the opener to report, keeping what it writes; one that is still
// busy after the limit is taken as started and reaped in the background.
OpenerOutcome await_opener(pid_t pid, int output) {
  OpenerOutcome out;
  auto until = std::chrono::steady_clock::now() + kOpenerVerdictLimit;
  out.output_open = true;
  for (;;) {
    if (out.output_open) out.output_open = drain(output, out.output);
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // A browser it started may keep the pipe: only what is there now.
      if (out.output_open) out.output_open = drain(output, out.output);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
      out.failure = WIFEXITED(status) ? "xdg-open exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "xdg-open ended by signal " + std::to_string(WTERMSIG(status));
      return out;
    }
    if (r < 0 && errno != EINTR) return out;
    if (std::chrono::steady_clock::now() >= until) {
      std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs the opener with one argument, on the blocking pool.
base::Task<base::Result<void, std::string>> run_opener(std::string argument) {
  OpenerOutcome outcome = co_await base::spawn_blocking([argument = std::move(argument)]() -> OpenerOutcome {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return {"xdg-open cannot be started: " + errno_text(errno), {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener may start a browser that lives on; it must not inherit
    // our sockets (the sign-in listener among them) or other files.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char program[] = "xdg-open";
    std::string arg = argument;
    char* argv[] = {program, arg.data(), nullptr};
    pid_t pid = 0;
    int err = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    OpenerOutcome out;
    if (err != 0) {
      out.failure = "xdg-open cannot be started: " + errno_text(err);
    } else {
      out = await_opener(pid, pipe[0]);
    }
    if (out.output_open) {
      drain_until_closed(pipe[0]);
    } else {
      ::close(pipe[0]);
    }
    return out;
  });
  if (outcome.failure.empty()) co_return base::Result<void, std::string>{};
  base::log::warn(kLogTarget, "the system did not open the address",
                  {{"error", outcome.failure}, {"output", last_lines(std::move(outcome.output))}});
  co_return base::make_unexpected(std::move(outcome.failure));
}

class XdgOpenBrowser final : public Browser {
 public:
  base::Task<base::Result<void, std::string>> open(std::string url) override {
    if (!is_web_address(url)) {
      co_return base::make_unexpected(std::string("only http and https addresses are opened"));
    }
    co_return co_await run_opener(std::move(url));
  }
};

}  // namespace

std::shared_ptr<Browser> system_browser() { return std::make_shared<XdgOpenBrowser>(); }

base::Task<base::Result<void, std::string>> open_folder(std::filesystem::path folder) {
  co_return co_await run_opener(folder.string());
}

}  // namespace platform
