#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace base::testing {

// Output (standard output and error together) and exit status of a shell
// command; status -1 when it could not run or did not exit.
struct ShellRun {
  int status = -1;
  std::string output;
};

inline ShellRun run_shell(const std::string& command) {
  ShellRun out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.output.append(buf.data(), n);
  const int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace base::testing
