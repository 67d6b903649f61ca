/*
 * Starts a child program with its output sent to two files, collects its exit status by polling,
 * and reads those files back. wait() stores the status once the child is reaped, and the
 * destructor looks at that same field to tell whether a child is left to kill. The text-polling
 * helper needs only a path, so a test can watch output while the child still runs.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/temp_dir.h"

namespace app::testing {

// The program under test, started with a chosen environment; its standard
// output and error go to files.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::filesystem::path& out_dir,
          const std::string& tag)
      : out_(out_dir / (tag + ".out")), err_(out_dir / (tag + ".err")) {
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets exactly these entries and inherits nothing from the test's environment. The
    // pointer arrays lead into the string vectors, which must stay unchanged until the spawn call
    // returns.
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Truncation means a second process with the same directory and tag overwrites the first one's
    // output.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    // A reaped pid may already belong to another process, so it is left alone once a status is
    // stored.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int s;
      ::waitpid(pid_, &s, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit code (128 + n for a signal n), or nothing if it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int s = 0;
      pid_t r = ::waitpid(pid_, &s, WNOHANG);
      if (r == pid_) {
        // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        break;
      }
      // Checked after the poll, so even a zero limit looks at the child once.
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return status_;
  }

  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True once the file holds a line with `needle`, polling for at most `limit`.
inline bool wait_for_text(const std::filesystem::path& file, std::string_view needle,
                          std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // A file that does not exist yet reads as empty, so waiting may begin before it is created.
  while (read_text(file).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace app::testing
