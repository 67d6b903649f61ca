#pragma once

// Test-only: an emulated network link between two private network
// namespaces, "client" and "agent", built by the norla-link script beside
// this file (vde_switch and wirefilter for delay and jitter, nftables for
// loss and partitions). A test or benchmark running in the test command's
// namespace starts one, puts the client's sockets on one side and the agent
// stand-in's on the other (`enter` for sockets and threads of this process,
// `command_in` for other programs), and may switch loss and a partition
// while it runs. The link goes with the object; should the process die
// first, the script sees its pipe end and takes the link down itself.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norla::testing::link {

enum class Side : std::uint8_t { client, agent };

struct LinkOptions {
  std::chrono::milliseconds rtt{0};     // half of it each way
  std::chrono::milliseconds jitter{0};  // each way, uniformly within ± this; at most rtt / 2
  double loss_percent = 0;              // each way, at a hundredth of a percent
};

class Link {
 public:
  // Builds the link; fails with the script's own words.
  static base::Result<std::unique_ptr<Link>, std::string> start(LinkOptions options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The side's address on the link ("198.18.0.1" and "198.18.0.2"); each side
  // also has a loopback of its own.
  static std::string_view address(Side side);

  base::Result<void, std::string> set_loss(double percent);
  // Every packet is dropped both ways while on; off restores the loss.
  base::Result<void, std::string> set_partition(bool on);

  // The argument list that runs `argv` in the side's namespace.
  std::vector<std::string> command_in(Side side, std::vector<std::string> argv) const;

  // While it lives, the calling thread is in the side's namespace: the
  // sockets it opens and the threads it starts (a WebRTC stack's, a
  // runtime's) belong to that side. Made and ended on the same thread. The
  // link ends every process still on a side when it goes: let it go from
  // outside such a scope.
  class Inside {
   public:
    ~Inside();
    Inside(Inside&& other) noexcept : previous_(other.previous_) { other.previous_ = -1; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    Inside& operator=(Inside&&) = delete;

   private:
    friend class Link;
    explicit Inside(int side_fd);
    int previous_ = -1;
  };
  [[nodiscard]] Inside enter(Side side) const;

  // The script's folder for this link (logs, the sides' pid files).
  const std::string& dir() const { return dir_; }

 private:
  Link() = default;
  base::Result<void, std::string> control(std::vector<std::string> args) const;

  std::string dir_;
  pid_t script_ = -1;
  int keep_ = -1;  // the write end of the script's standard input
  int client_ns_ = -1;
  int agent_ns_ = -1;
};

// The norla-link script, for tests that drive it from other programs.
const char* link_script();

}  // namespace norla::testing::link
