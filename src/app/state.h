#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace app {

enum class ForwardWay { local, remote };
enum class Protocol { tcp, udp };

// An IP address (IPv6 with its scope id) and a port.
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct ForwardRule {
  ForwardWay direction = ForwardWay::local;
  Protocol protocol = Protocol::tcp;
  SocketAddress listen;
  SocketAddress target;
  friend bool operator==(const ForwardRule&, const ForwardRule&) = default;
};

struct MachineSettings {
  bool ssh_agent = false;
  std::vector<ForwardRule> forwards;  // in the order the user added them
  friend bool operator==(const MachineSettings&, const MachineSettings&) = default;
};

// The choices kept between runs in "state.json".
struct State {
  std::filesystem::path path;  // where it is saved; not part of the file
  std::optional<std::string> project_id;
  std::map<std::string, MachineSettings> machines;  // by byte order of the id
  std::uint64_t update_sequence = 0;
  // Not part of the file: the forwarding rules the reader left out, each as
  // the reason it could not be read. The rest of the file is read as usual.
  std::vector<std::string> unreadable_rules;

  // Never fails: a missing file gives the empty state; a file that cannot
  // be used is first moved aside (never over an earlier one), logged, and
  // the state starts over, so that nothing it held is lost. A file whose
  // only faults are unreadable forwarding rules is read without them: a copy
  // of it is kept aside the same way and each left-out rule is logged.
  static State load(const std::filesystem::path& user_dir);
  // Writes through a temporary file that is flushed and renamed into place;
  // a failure is logged and leaves the previous file as it was.
  void save() const;

  friend bool operator==(const State&, const State&) = default;
};

// The file's content without the path.
base::Result<State, std::string> parse_state(std::string_view bytes);
// The exact bytes of "state.json".
std::string write_state(const State& state);

// A rule inside an already parsed JSON value (a page message), by the same
// rules as in the file.
base::Result<ForwardRule, std::string> read_forward_rule(const nlohmann::json& value);

// "a.b.c.d:port" and "[v6%scope]:port"; no host names.
base::Result<SocketAddress, std::string> parse_socket_address(std::string_view text);
// IPv6 in its shortest standard form (RFC 5952); the scope id only when not 0.
std::string format_socket_address(const SocketAddress& a);

}  // namespace app
