#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "marquen/install/container.h"
#include "marquen/install/handover.h"
#include "marquen/install/record.h"

// The installer program's steps, apart from its command line.
namespace marquen::setup {

enum class Misbehave { none, exit_early, never_connect, answer_zero, exit_after_commit };

struct Options {
  std::optional<std::filesystem::path> root;
  std::string channel = "stable";
  bool start = true;
  // "--update": the hand-over from a running client.
  std::optional<base::Uuid> hand_over_id;
  std::uint32_t client_pid = 0;
  Misbehave misbehave = Misbehave::none;
};

base::Result<Options, std::string> parse_options(const std::vector<std::string_view>& args);

// The payload and its declaration, read from this program's own file, with
// the payload's digest checked against the declaration.
struct Carried {
  install::Manifest manifest;
  int fd = -1;  // this program's file
  std::uint64_t payload_offset = 0;
};
base::Result<Carried, std::string> open_carried(const std::filesystem::path& self);

// Unpacks the client into root/versions/<version>/, makes the launcher and
// writes the record: the new version current, the one before it previous,
// pending until the client reports that it started.
base::Result<void, std::string> install_into(const std::filesystem::path& root, const Carried& carried,
                                             const std::string& channel, std::uint64_t sequence);

// Starts root's current client with the start-up handshake and serves the
// start-up pipe until it reports; a "ready" report clears `pending`.
base::Result<void, std::string> start_and_await_report(const std::filesystem::path& root,
                                                       const std::filesystem::path& user_dir);

// Asks a running client to quit for maintenance and waits until it has.
base::Result<void, std::string> stop_running_client(const std::filesystem::path& user_dir);

base::Result<void, std::string> run(const Options& options);

}  // namespace marquen::setup
