/*
 * Drives the link script as child processes and moves threads into the two network namespaces it
 * makes. Link::start launches the long-running script, waits for its ready file and opens a
 * descriptor on each side's namespace; enter later uses those descriptors. Changes to a running
 * link go through control, which runs the script once more against the same folder. The pipe to
 * the first script keeps the link up: closing it in the destructor is the signal to take the link
 * down.
 */
#include "testing/link/link.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace norla::testing::link {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the script with `args`, its standard input from `input` (-1: none),
// its output into `log`. Everything the child needs is made before the
// fork: it may only exec.
pid_t spawn_script(const std::vector<std::string>& args, int input, const std::string& log) {
  // argv points into these strings, so `all` must not change once the pointers are taken.
  std::vector<std::string> all{link_script()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (null < 0 || out < 0) {
    if (null >= 0) ::close(null);
    if (out >= 0) ::close(out);
    return -1;
  }
  // dup2 leaves its copies without close-on-exec, so descriptors 0 to 2 survive the exec while the
  // originals close. A failed exec exits with 127, which callers see as a script that ended, not
  // as a -1 from here.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input >= 0 ? input : null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(null);
  ::close(out);
  return pid;
}

// Two decimals, the script's hundredth-of-a-percent step: 2.5 becomes "2.50" and 0.004 becomes
// "0.00".
std::string percent_text(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", percent);
  return text;
}

// The last line that has text after trailing newlines are dropped: "a\nb\n\n" gives "b", and an
// empty log gives "".
std::string last_words(const std::string& log) {
  std::string text = read_file(log);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto line = text.rfind('\n');
  return line == std::string::npos ? text : text.substr(line + 1);
}

}  // namespace

const char* link_script() { return NORLA_LINK_SCRIPT; }

base::Result<std::unique_ptr<Link>, std::string> Link::start(LinkOptions options) {
  // mkdtemp writes the chosen name over the X's in this string.
  std::string base = std::filesystem::temp_directory_path() / "norla-link-XXXXXX";
  if (!::mkdtemp(base.data())) return base::make_unexpected(std::string("no folder for the link"));
  // Made this early so that the error returns below run the destructor, which undoes whatever has
  // been set up by then.
  std::unique_ptr<Link> link(new Link());
  link->dir_ = base;
  int pipe_fds[2];
  // Close-on-exec: no other child may hold the link open past this process.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::make_unexpected(std::string("no pipe for the link"));
  link->keep_ = pipe_fds[1];
  const std::string log = link->dir_ + "/run.log";
  link->script_ = spawn_script({"run", link->dir_ + "/link", "--rtt", std::to_string(options.rtt.count()),
                                "--jitter", std::to_string(options.jitter.count()), "--loss",
                                percent_text(options.loss_percent)},
                               pipe_fds[0], log);
  ::close(pipe_fds[0]);
  if (link->script_ < 0) return base::make_unexpected(std::string("the link script cannot start"));

  const std::string ready = link->dir_ + "/link/ready";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (::access(ready.c_str(), F_OK) == 0) break;
    int status = 0;
    if (::waitpid(link->script_, &status, WNOHANG) == link->script_) {
      // The child has been reaped here, so the destructor must not wait for its pid again.
      link->script_ = -1;
      return base::make_unexpected("the link did not come up: " + last_words(log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::make_unexpected(std::string("the link did not come up in 30 s"));
    }
    std::this_thread::sleep_for(10ms);
  }
  // An open descriptor lets setns work without looking up the pid again. A pid file holding
  // "4711\n" leads to /proc/4711/ns/net; an empty one parses as 0, whose path does not exist, and
  // ends in the error below.
  for (auto [side, fd] : {std::pair{"client", &link->client_ns_}, std::pair{"agent", &link->agent_ns_}}) {
    const std::string pid = read_file(link->dir_ + "/link/" + side + ".pid");
    const std::string ns = "/proc/" + std::to_string(std::atoi(pid.c_str())) + "/ns/net";
    *fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) return base::make_unexpected("no namespace for the " + std::string(side) + " side");
  }
  return link;
}

Link::~Link() {
  for (int fd : {client_ns_, agent_ns_}) {
    if (fd >= 0) ::close(fd);
  }
  // Must come before the wait, which would otherwise hang on a script still waiting for its pipe
  // to end. The folder goes last, once the script is done with it.
  if (keep_ >= 0) ::close(keep_);  // the script takes the link down
  if (script_ > 0) {
    int status = 0;
    ::waitpid(script_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string_view Link::address(Side side) { return side == Side::client ? "198.18.0.1" : "198.18.0.2"; }

// The log is emptied first so that last_words reports this command and not an earlier one. Calls
// share that file, so they should not overlap.
base::Result<void, std::string> Link::control(std::vector<std::string> args) const {
  const std::string log = dir_ + "/control.log";
  ::truncate(log.c_str(), 0);
  const pid_t pid = spawn_script(args, -1, log);
  if (pid < 0) return base::make_unexpected(std::string("the link script cannot start"));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A script killed by a signal has no exit code and counts as failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::make_unexpected(last_words(log));
}

base::Result<void, std::string> Link::set_loss(double percent) {
  return control({"loss", dir_ + "/link", percent_text(percent)});
}

base::Result<void, std::string> Link::set_partition(bool on) {
  return control({"partition", dir_ + "/link", on ? "on" : "off"});
}

// Only builds the list; for the agent side and {"ip", "addr"} it is the script, "exec", the link's
// folder, "agent", "ip", "addr".
std::vector<std::string> Link::command_in(Side side, std::vector<std::string> argv) const {
  std::vector<std::string> out{link_script(), "exec", dir_ + "/link", side == Side::client ? "client" : "agent"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Link::Inside Link::enter(Side side) const { return Inside(side == Side::client ? client_ns_ : agent_ns_); }

// A network namespace belongs to a thread, hence thread-self: other running threads stay where
// they are. Failure aborts, since carrying on would open sockets on the wrong side and the test
// would measure something else.
Link::Inside::Inside(int side_fd) {
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0 || ::setns(side_fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "norla-link: cannot enter the side's namespace: %s\n", std::strerror(errno));
    std::abort();
  }
}

Link::Inside::~Inside() {
  // A moved-from scope holds -1 and must leave the return to its new owner.
  if (previous_ < 0) return;
  if (::setns(previous_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "norla-link: cannot leave the side's namespace: %s\n", std::strerror(errno));
    std::abort();
  }
  ::close(previous_);
}

}  // namespace norla::testing::link
