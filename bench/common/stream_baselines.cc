/*
 * Runs the plain TCP and OpenSSH transfers that stream benchmarks are compared with. A TcpStream
 * writes filler blocks to a TcpSink, whose thread counts the bytes and drops them, so
 * wait_received() tells when they arrived and not just when the kernel took them. SshForward
 * starts sshd and an ssh client as child processes, and a stream connected to its local port
 * reaches the target through them. The children share one log, which becomes the error text when
 * the forward does not come up.
 */
#include "bench/common/stream_baselines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::uint16_t kSshPort = 2222;

// The strings are copied because execvp wants writable pointers, and the array is built before the
// fork so that the child only sets descriptors and starts the program. A program that can't be
// executed still gives a pid here and ends with status 127.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(null);
  return pid;
}

bool run(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = spawn(args, log);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void stop(pid_t pid) {
  // kill() takes -1 as every process it may signal and 0 as the caller's own group, so a child
  // that was never started must not get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::vector<std::string> joined(std::vector<std::string> prefix, const std::vector<std::string>& argv) {
  prefix.insert(prefix.end(), argv.begin(), argv.end());
  return prefix;
}

}  // namespace

TcpSink::TcpSink() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zeroed address means all interfaces and port 0, for which the kernel picks a free port;
  // getsockname() reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
    std::perror("sink");
    std::abort();
  }
  socklen_t n = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<std::uint8_t> buffer(1 << 20);
    while (!stop_) {
      // The 50 ms limit is what lets the loop notice stop_ when no data comes.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i == 0) {
          const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) fds.push_back({c, POLLIN, 0});
          continue;
        }
        const auto got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got > 0) {
          received_ += static_cast<std::uint64_t>(got);
        } else {
          ::close(fds[i].fd);
          // Only marked here: erasing inside the loop would shift the entries still to be visited.
          fds[i].fd = -1;
        }
      }
      std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  });
}

TcpSink::~TcpSink() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

// The total counts from the sink's start over all its connections: after a first transfer of 10
// MB, a second of 10 MB has to wait for 20 MB. The count is read about every 200 us, so the answer
// can be that late.
bool TcpSink::wait_received(std::uint64_t total, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (received_.load() < total) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

TcpStream::TcpStream(const std::string& address, std::uint16_t port) : block_(kBlock, 0x5a) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because write() may take less than it is offered; 600 KiB goes out as 256, 256 and 88 KiB
// when each call takes all. On false, part of the bytes may already be sent.
bool TcpStream::write(std::uint64_t bytes) {
  while (bytes > 0) {
    const auto n = ::write(fd_, block_.data(), std::min<std::uint64_t>(bytes, block_.size()));
    if (n <= 0) return false;
    bytes -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

SshForward::SshForward(std::vector<std::string> server_prefix, std::vector<std::string> client_prefix,
                       const std::string& address, std::uint16_t local_port, std::uint16_t target_port)
    : client_prefix_(std::move(client_prefix)), address_(address) {
  std::string base = std::filesystem::temp_directory_path() / "norla-ssh-XXXXXX";
  if (!::mkdtemp(base.data())) {
    error_ = "no folder for ssh";
    return;
  }
  // Set only once the folder exists, as the destructor deletes whatever dir_ names.
  dir_ = base;
  const std::string log = dir_ + "/log";
  if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host"}, log) ||
      !run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/user"}, log)) {
    error_ = "ssh-keygen failed";
    return;
  }
  std::filesystem::copy_file(dir_ + "/user.pub", dir_ + "/authorized_keys");
  {
    std::ofstream config(dir_ + "/sshd_config");
    config << "Port " << kSshPort << "\nListenAddress " << address << "\nHostKey " << dir_
           << "/host\nAuthorizedKeysFile " << dir_
           << "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\nPermitRootLogin prohibit-password\n"
              "Subsystem sftp internal-sftp\nLogLevel ERROR\n";
  }
  // sshd started as root wants its privilege separation folder.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  // -D keeps sshd in the foreground, so it stays a child that stop() can signal and wait for.
  server_ = spawn(joined(server_prefix, {"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"}), log);
  const passwd* user = ::getpwuid(::geteuid());
  login_ = user ? user->pw_name : "root";
  // The client retries while the server is not listening yet; a client that
  // runs is waited for to the deadline, as its handshake can take seconds on
  // a loaded machine.
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto args = joined(client_prefix_, {"ssh", "-N"});
    for (auto& o : client_options()) args.push_back(std::move(o));
    // Without ExitOnForwardFailure a client that couldn't bind the local port would keep running
    // with no forward, and the loop would wait on it instead of starting another.
    for (auto&& a : {std::string("-o"), std::string("ExitOnForwardFailure=yes"), std::string("-p"),
                     std::to_string(kSshPort), std::string("-L"),
                     "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(target_port),
                     login_ + "@" + address_}) {
      args.push_back(a);
    }
    client_ = spawn(args, log);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(client_, &status, WNOHANG) == client_) {
        // The exited client has been reaped, so its pid is forgotten: the destructor must not
        // signal a number that may be in use again.
        client_ = -1;
        break;
      }
      if (accepts(local_port)) return;
      std::this_thread::sleep_for(20ms);
    }
    // A client still running here means the deadline passed; client_ keeps its pid for the
    // destructor to stop.
    if (client_ > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  error_ = "the ssh forward did not come up: " + text;
}

std::vector<std::string> SshForward::client_options() const {
  return {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR", "-i", dir_ + "/user"};
}

bool SshForward::copy(const std::string& remote, const std::string& local) const {
  if (!error_.empty()) return false;
  auto args = joined(client_prefix_, {"scp", "-q"});
  for (auto& o : client_options()) args.push_back(std::move(o));
  for (auto&& a : {std::string("-P"), std::to_string(kSshPort), login_ + "@" + address_ + ":" + remote, local}) {
    args.push_back(a);
  }
  return run(args, dir_ + "/log");
}

// Both children are stopped before their keys and log are deleted, and the error_code form keeps
// remove_all from throwing out of a destructor.
SshForward::~SshForward() {
  stop(client_);
  stop(server_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace bench
