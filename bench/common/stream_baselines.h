#pragma once

// Baselines for stream benchmarks over a real link: a TCP sink that counts
// what arrives, a TCP stream into it (direct, or through `ssh -L`), an
// OpenSSH server on 127.0.0.1 or a side of the emulated link, started with a
// temporary host key and user key, and `scp` of a file from it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Accepts connections on 0.0.0.0 and reads each to its end, counting bytes.
// Made in the namespace of the calling thread.
class TcpSink {
 public:
  TcpSink();
  ~TcpSink();
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_.load(); }
  // Waits until `total` bytes arrived in all; false after `limit`.
  bool wait_received(std::uint64_t total, std::chrono::milliseconds limit) const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One TCP connection that writes blocks into a sink. Connected from the
// namespace of the calling thread.
class TcpStream {
 public:
  TcpStream(const std::string& address, std::uint16_t port);
  ~TcpStream();
  bool connected() const { return fd_ >= 0; }
  bool write(std::uint64_t bytes);

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> block_;
};

// sshd with temporary keys, listening on `address`:2222, its commands
// prefixed by `prefix` (the link's command for a side, or nothing), and an
// `ssh -N -L` client forwarding 127.0.0.1:`local_port` on the client's side
// to 127.0.0.1:`target_port` on the server's; scp copies through the same
// server.
class SshForward {
 public:
  SshForward(std::vector<std::string> server_prefix, std::vector<std::string> client_prefix,
             const std::string& address, std::uint16_t local_port, std::uint16_t target_port);
  ~SshForward();
  // Empty when the forward is up; otherwise why not.
  const std::string& error() const { return error_; }
  // Copies the server's file `remote` to `local` on the client's side with
  // `scp`: whether it did.
  bool copy(const std::string& remote, const std::string& local) const;

 private:
  // The options and key of every client command.
  std::vector<std::string> client_options() const;

  std::vector<std::string> client_prefix_;
  std::string address_;
  std::string login_;
  std::string dir_;
  pid_t server_ = -1;
  pid_t client_ = -1;
  std::string error_;
};

// Whether a TCP connection to 127.0.0.1:`port` is accepted, from the calling
// thread's namespace.
bool accepts(std::uint16_t port);

}  // namespace bench
