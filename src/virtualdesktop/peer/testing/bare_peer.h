#pragma once

// Test support: a plain peer connection of the same WebRTC stack, used as
// the peer that misbehaves in tests and as the bare baseline of benchmarks.
// It is driven from the test's own thread; every call waits for the stack.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "virtualdesktop/peer/native_peer_connection.h"

namespace virtualdesktop::peer::testing {

class BarePeer {
 public:
  struct ChannelSpec {
    std::string label;
    std::string protocol;
    bool ordered = true;
    std::optional<int> max_retransmits;
    std::optional<int> max_lifetime_ms;
  };
  struct Received {
    bool binary = false;
    std::vector<std::uint8_t> bytes;
  };

  explicit BarePeer(NativeStack& stack);
  ~BarePeer();
  BarePeer(const BarePeer&) = delete;
  BarePeer& operator=(const BarePeer&) = delete;

  // Offering role: opens the channels and returns the offer it set.
  std::string offer(const std::vector<ChannelSpec>& channels);
  void set_answer(const std::string& sdp);
  // Answering role: takes every channel the peer opens.
  std::string answer(const std::string& offer_sdp);
  void add_candidate(const std::string& line, const std::string& media_id);
  // The candidates gathered so far, once gathering completed or `limit` passed.
  std::vector<std::pair<std::string, std::string>> candidates(std::chrono::milliseconds limit);

  bool wait_open(const std::string& label, std::chrono::milliseconds limit);
  bool send(const std::string& label, std::span<const std::uint8_t> bytes, bool binary);
  std::optional<Received> next_message(const std::string& label, std::chrono::milliseconds limit);

  // Messages arriving on `label` are sent back on it at once.
  void echo(const std::string& label);
  // Messages arriving on `label` are only counted, not kept.
  void count_only(const std::string& label);
  // Hands `total` bytes in messages of `size` to the stack on `label`,
  // keeping at most 384 KiB waiting in the data channel. A total of 0 stops
  // a pump under way.
  void pump(const std::string& label, std::size_t size, std::uint64_t total);
  // Waits until `total` binary bytes arrived on `label` since the last wait.
  bool wait_received_bytes(const std::string& label, std::uint64_t total,
                           std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Two bare peers joined over loopback with the given channels open on both:
// on one stack, or the offerer on `offerer_stack` and the answerer on
// `answerer_stack`.
struct BarePair {
  std::unique_ptr<BarePeer> offerer;
  std::unique_ptr<BarePeer> answerer;
};
std::optional<BarePair> connect_bare_pair(NativeStack& stack,
                                          const std::vector<BarePeer::ChannelSpec>& channels,
                                          std::chrono::milliseconds limit);
std::optional<BarePair> connect_bare_pair(NativeStack& offerer_stack, NativeStack& answerer_stack,
                                          const std::vector<BarePeer::ChannelSpec>& channels,
                                          std::chrono::milliseconds limit);

}  // namespace virtualdesktop::peer::testing
