/*
 * Runs the identity provider script under node, takes the issuer from the first line it prints and
 * ends the child on destruction; a failed start leaves the issuer empty instead of throwing.
 */
#include "testing/oidc/identity_provider.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace norla_testing {

IdentityProvider::IdentityProvider(const std::string& client_id, const std::optional<std::string>& login) {
  int in[2];
  int out[2];
  // The flag keeps the original pipe ends out of the child, while the copies that dup2 makes at 0
  // and 1 do not carry it.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = std::string(NORLA_TESTING_DIR) + "/oidc/identity_provider.mjs";
  std::vector<std::string> args = {"node", script, client_id};
  if (login) {
    args.push_back("--login");
    args.push_back(*login);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (err != 0) {
    // After a failed spawn the value is unspecified, and the destructor signals any positive pid.
    pid_ = -1;
    close(out[0]);
    return;
  }
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // Matches compact JSON, without a space after the colon; the issuer runs up to the next quote.
  constexpr std::string_view kKey = "\"issuer\":\"";
  auto start = line.find(kKey);
  if (start == std::string::npos) return;
  start += kKey.size();
  auto end = line.find('"', start);
  if (end != std::string::npos) issuer_ = line.substr(start, end - start);
}

IdentityProvider::~IdentityProvider() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace norla_testing
