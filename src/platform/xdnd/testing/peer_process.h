#pragma once

// Test-only: the GTK peer window (gtk_peer.py) as a child process, and
// pointer moves through xdotool.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::xdnd::testing {

struct PeerRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      static std::string python = "/usr/bin/python3";
      argv.push_back(python.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  // Waits for the peer's "ready" line (it prints it once shown).
  std::optional<PeerRect> ready() {
    char line[256];
    if (!out_ || !fgets(line, sizeof line, out_)) return std::nullopt;
    std::istringstream in(line);
    std::string word;
    PeerRect r;
    in >> word >> r.x >> r.y >> r.width >> r.height;
    if (word != "ready") return std::nullopt;
    return r;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

inline void xdotool(const std::string& args) {
  std::string cmd = "xdotool " + args;
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// A press at `from`, a few small moves (GTK starts its drag only after
// them), the way to `to`, a few small moves there, and the release.
inline void drag_pointer(int fx, int fy, int tx, int ty, bool release = true) {
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
  xdotool("mousemove " + std::to_string(fx) + " " + std::to_string(fy));
  pause();
  xdotool("mousedown 1");
  pause();
  for (int i = 1; i <= 4; ++i) {
    xdotool("mousemove " + std::to_string(fx + 4 * i) + " " + std::to_string(fy + 4 * i));
    pause();
  }
  for (int i = 1; i <= 4; ++i) {
    xdotool("mousemove " + std::to_string(fx + (tx - fx) * i / 4) + " " + std::to_string(fy + (ty - fy) * i / 4));
    pause();
  }
  for (int i = 1; i <= 3; ++i) {
    xdotool("mousemove " + std::to_string(tx + i) + " " + std::to_string(ty + i));
    pause();
  }
  if (release) xdotool("mouseup 1");
}

}  // namespace platform::xdnd::testing
