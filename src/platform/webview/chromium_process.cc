#include "platform/webview/chromium_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/thread_name.h"

extern char** environ;

namespace platform::webview {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::vector<std::string> common_arguments(const ChromiumOptions& o) {
  std::vector<std::string> args = {
      o.executable.string(),
      "--user-data-dir=" + o.user_data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      // The pages come from one private origin: the profile needs no
      // database of bounce tracking or of segmentation, whose journals grew
      // with every window opened.
      "--disable-features=DIPS,SegmentationPlatform,SegmentationPlatformUkmEngine",
      // The pages keep nothing between runs: off the record, the browser
      // writes no history, session-restore files or page storage for them,
      // which would otherwise grow with every window opened. Each window's
      // start needs it as well: the running browser opens the window in the
      // profile that start asks for.
      "--incognito",
  };
  if (!o.window_class.empty()) args.push_back("--class=" + o.window_class);
  return args;
}

std::vector<std::string> environment(const ChromiumOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!o.config_home.empty() && entry.starts_with("XDG_CONFIG_HOME=")) continue;
    env.emplace_back(entry);
  }
  if (!o.config_home.empty()) env.push_back("XDG_CONFIG_HOME=" + o.config_home.string());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A descriptor at 5 or above: dup2 onto 3 or 4 then always makes a new,
// inheritable copy.
int high_fd(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 5);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

base::Result<pid_t, std::string> spawn(const ChromiumOptions& o, std::vector<std::string> args,
                                       int child_in, int child_out) {
  auto env = environment(o);
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The browser is chatty on its standard streams; none of it is ours.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (child_in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, child_in, 3);
    posix_spawn_file_actions_adddup2(&actions, child_out, 4);
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  pid_t pid = 0;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::make_unexpected("the browser cannot be started: " + errno_text(err));
  return pid;
}

// A browser process that hands its address over to the running one maps a
// 4 MiB metrics file before it knows it will hand over, and leaves it in
// "DeferredBrowserMetrics" when it ends; only the next start of the browser
// would clear them, so a long run would keep one per window opened. The
// file names end in the process id in upper-case hexadecimal.
void remove_handoff_metrics(const std::filesystem::path& profile, pid_t pid) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-%X.pma", static_cast<unsigned>(pid));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(profile / "DeferredBrowserMetrics", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("BrowserMetrics-") && name.ends_with(suffix)) std::filesystem::remove(entry.path(), ec);
  }
}

bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ChromiumProcess::ChromiumProcess(ChromiumProcess&& other) noexcept
    : pid_(other.pid_), to_browser_(other.to_browser_), from_browser_(other.from_browser_) {
  other.pid_ = -1;
  other.to_browser_ = -1;
  other.from_browser_ = -1;
}

ChromiumProcess::~ChromiumProcess() {
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  stop(std::chrono::milliseconds(0));
}

int ChromiumProcess::take_to_browser() { return std::exchange(to_browser_, -1); }
int ChromiumProcess::take_from_browser() { return std::exchange(from_browser_, -1); }

void ChromiumProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return;
  if (!reap_within(pid_, limit)) {
    kill(pid_, SIGTERM);
    if (!reap_within(pid_, std::chrono::seconds(3))) {
      kill(pid_, SIGKILL);
      reap_within(pid_, std::chrono::seconds(3));
    }
  }
  pid_ = -1;
}

base::Result<ChromiumProcess, std::string> launch_chromium(const ChromiumOptions& options) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0) return base::make_unexpected("the browser pipe cannot be made: " + errno_text(errno));
  if (pipe2(from, O_CLOEXEC) != 0) {
    int err = errno;
    close(to[0]);
    close(to[1]);
    return base::make_unexpected("the browser pipe cannot be made: " + errno_text(err));
  }
  int fds[4] = {high_fd(to[0]), high_fd(to[1]), high_fd(from[0]), high_fd(from[1])};
  auto close_all = [&] {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  };
  for (int fd : fds) {
    if (fd < 0) {
      int err = errno;
      close_all();
      return base::make_unexpected("the browser pipe cannot be made: " + errno_text(err));
    }
  }
  auto args = common_arguments(options);
  args.push_back("--remote-debugging-pipe");
  args.push_back("--no-startup-window");
  for (const auto& a : options.extra_arguments) args.push_back(a);
  auto pid = spawn(options, std::move(args), fds[0], fds[3]);
  close(fds[0]);
  close(fds[3]);
  if (!pid) {
    close(fds[1]);
    close(fds[2]);
    return base::make_unexpected(pid.error());
  }
  return ChromiumProcess(*pid, fds[1], fds[2]);
}

base::Result<void, std::string> open_app_window(const ChromiumOptions& options, const std::string& url) {
  auto args = common_arguments(options);
  for (const auto& a : options.extra_arguments) args.push_back(a);
  args.push_back("--app=" + url);
  auto pid = spawn(options, std::move(args), -1, -1);
  if (!pid) return base::make_unexpected(pid.error());
  std::thread([pid = *pid, profile = options.user_data_dir] {
    base::set_thread_name("browser-handoff");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    remove_handoff_metrics(profile, pid);
  }).detach();
  return {};
}

}  // namespace platform::webview
