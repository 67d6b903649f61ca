#pragma once

// The client's messages on a terminal channel and its bookkeeping of the
// output stream, whose position survives reconnects so that a new channel
// resumes where the last one stopped.

#include <cstdint>
#include <optional>
#include <string_view>

#include "marquen/norla/terminal/v1/terminal.pb.h"

namespace norla::proto::terminal {

namespace pb = ::marquen::norla::terminal::v1;

inline constexpr std::string_view kChannelType = "marquen.norla.terminal.v1";

// The first message on a channel: resume from `offset` with the missed bytes
// replayed.
pb::ClientMessage attach_message(std::uint64_t offset);

// A resize; a terminal never has 0 columns or rows, so 0 is sent as 1.
pb::ClientMessage resize_message(std::uint32_t columns, std::uint32_t rows,
                                 std::uint32_t width_px, std::uint32_t height_px);

// How many of the bytes following an attach repeat earlier output.
constexpr std::uint64_t replay_length(const pb::TerminalAttached& attached) {
  return attached.replay_end > attached.offset ? attached.replay_end - attached.offset : 0;
}

// What the page is told on an attach.
struct AttachView {
  bool reset = false;
  std::uint64_t replay_bytes = 0;
  std::optional<pb::TerminalSize> size;  // the previous size when the attach has none
};

// The stream position just after the last output byte received.
class OutputPosition {
 public:
  std::uint64_t value() const { return value_; }

  AttachView on_attached(const pb::TerminalAttached& attached);
  // Saturates rather than wraps: a position past the top would make the next
  // attach ask for output from the start.
  void on_output(std::uint64_t length);
  void on_size(const pb::TerminalSize& size) { size_ = size; }

 private:
  std::uint64_t value_ = 0;
  std::optional<pb::TerminalSize> size_;
};

// An exit code of 0 counts as success; a signal never does.
inline bool exit_succeeded(const pb::TerminalExit& exit) {
  return exit.has_exit_code() && *exit.exit_code() == 0;
}

}  // namespace norla::proto::terminal
