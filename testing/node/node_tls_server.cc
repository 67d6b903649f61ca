/*
 * Starts a node script as a child process, with a certificate and key written to a fresh temporary
 * folder, and learns the port from the script's first output line. Two pipes join parent and
 * child: the parent holds the write end of the child's standard input open, and next_line reads
 * its standard output. The destructor closes both, ends and reaps the child, and then deletes the
 * folder.
 */
#include "testing/node/node_tls_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace norla_testing {

namespace {
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}
}  // namespace

NodeTlsServer::NodeTlsServer(std::string_view script_name, std::string_view what,
                             const IssuedCertificate& certificate) {
  char tmpl[] = "/tmp/norla-node-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string cert = dir_ + "/cert.pem";
  std::string key = dir_ + "/key.pem";
  write_file(cert, certificate.cert_pem);
  write_file(key, certificate.key_pem);

  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = std::string(NORLA_TESTING_DIR) + "/" + std::string(script_name);
  std::vector<char*> argv = {const_cast<char*>("node"), script.data(), cert.data(), key.data(), nullptr};
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];

  std::string line = next_line();
  auto at = line.find(':');
  if (at == std::string::npos) {
    close(stdin_fd_);
    close(stdout_fd_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error(std::string(what) + " did not start: " + line);
  }
  // Takes the number after the first colon: {"port": 8443} gives 8443, since atoi skips the space
  // and stops at the brace.
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 1));
}

std::string NodeTlsServer::next_line() {
  std::string line;
  // Reads one byte at a time, so that nothing after the newline is taken from the pipe and lost to
  // the next call.
  char c;
  while (read(stdout_fd_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

NodeTlsServer::~NodeTlsServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (pid_ > 0) {
    // The child is reaped before the folder goes, so its files outlast it.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace norla_testing
