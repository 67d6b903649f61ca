#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "norla/proto/sshagent/agent_provider.h"

namespace desktop::session {

// Where this computer's SSH agent listens: the Unix socket named by
// SSH_AUTH_SOCK, read anew for every connection; empty when unset.
std::string local_agent_socket_path(const norla::proto::sshagent::Environment& env);

// One connection to the local agent. Requests and answers are framed by a
// 32-bit big-endian length and carry 1 to 262144 bytes; one request is
// outstanding at a time.
class LocalAgentConnection {
 public:
  // Connects without waiting: a missing socket, a refusing one and one whose
  // backlog is full all fail at once, with the system's text.
  static base::Result<LocalAgentConnection, std::string> open(const base::Executor& executor,
                                                              const std::string& path);

  // Sends one request and reads its whole answer. An answer length of 0 or
  // above the limit fails with "an answer of unusable length" before
  // anything of it is allocated.
  base::Task<base::Result<base::Bytes, std::string>> exchange(const base::Bytes& request);

 private:
  explicit LocalAgentConnection(boost::asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  // Reads what the agent has sent (at least one byte) into `into`, waiting
  // only when nothing is there yet.
  base::Task<base::Result<std::size_t, std::string>> read_some(std::span<std::uint8_t> into);

  boost::asio::local::stream_protocol::socket socket_;
  // An answer's length and small body come in one read; what arrived past
  // an answer stays for the next.
  std::array<std::uint8_t, 4096> staged_{};
  std::size_t staged_begin_ = 0;
  std::size_t staged_end_ = 0;
};

}  // namespace desktop::session
