#pragma once

#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/result.h"

// Per-user local pipes, as Unix domain sockets: a pipe "<name>" lives at
// $XDG_RUNTIME_DIR/<name> (else in the given fallback directory), its socket
// file has mode 0600, and both ends refuse a peer that runs as another user.
namespace platform {

std::filesystem::path local_pipe_path(std::string_view name,
                                      const std::filesystem::path& fallback_dir);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The client end, with blocking reads and writes.
class LocalPipeClient {
 public:
  // Connects without waiting for a busy or absent server.
  static base::Result<LocalPipeClient, std::string> connect(const std::filesystem::path& path);

  LocalPipeClient(LocalPipeClient&& o) noexcept : fd_(o.fd_), peer_(o.peer_) { o.fd_ = -1; }
  LocalPipeClient& operator=(LocalPipeClient&&) = delete;
  ~LocalPipeClient();

  // The server process, as the system saw it when it started listening.
  const PeerCredentials& server() const { return peer_; }
  base::Result<void, std::string> write_all(std::span<const char> bytes);
  // The error of an end before `out` is full is "unexpected end of file".
  base::Result<void, std::string> read_exact(std::span<char> out);

 private:
  LocalPipeClient(int fd, PeerCredentials peer) : fd_(fd), peer_(peer) {}
  int fd_;
  PeerCredentials peer_;
};

// The server end on the runtime. A socket file left by a process that died
// is replaced; a pipe that another process serves makes `create` fail.
class LocalPipeListener {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  static base::Result<LocalPipeListener, std::string> create(const base::Executor& ex,
                                                             const std::filesystem::path& path);
  LocalPipeListener(LocalPipeListener&&) noexcept;
  LocalPipeListener& operator=(LocalPipeListener&&) = delete;
  // Removes the socket file, unless another listener has replaced it.
  ~LocalPipeListener();

  // The next client of this user; clients of other users are closed unseen.
  base::Task<base::Result<Socket, boost::system::error_code>> accept();

 private:
  LocalPipeListener(boost::asio::local::stream_protocol::acceptor acceptor,
                    std::filesystem::path path, ino_t inode)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), inode_(inode) {}

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  ino_t inode_ = 0;
};

}  // namespace platform
