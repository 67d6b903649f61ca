#pragma once

// Test-only: a D-Bus session bus of the test's own, without service
// activation, and helpers to start programs on it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

// Starts `argv` with `input` on its standard input (then closed) and its
// standard output returned through `out_fd` when given; -1 pid on failure.
inline pid_t start_program(std::vector<std::string> argv, const std::string& input, int* out_fd = nullptr) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (out_fd != nullptr) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  if (out_fd != nullptr) {
    *out_fd = out[0];
  } else {
    close(out[0]);
  }
  return pid;
}

inline void stop_program(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A session bus in a temporary directory, announced through
// DBUS_SESSION_BUS_ADDRESS for this process and the programs it starts.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    char tmpl[] = "/tmp/norla-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string() << "</listen>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int out = -1;
    pid_ = start_program({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (dir_ / "bus.conf").string()},
                         "", &out);
    if (pid_ > 0) {
      char c = 0;
      while (read(out, &c, 1) == 1 && c != '\n') address_.push_back(c);
    }
    if (out >= 0) close(out);
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    stop_program(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool running() const { return !address_.empty(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace platform::testing
