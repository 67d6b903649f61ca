#pragma once

// Pacing of the requests for fresh frames of windows whose frames were given
// up. A peer whose frames for a window keep failing (an encoding we cannot
// decode, draws the table refuses) would otherwise be asked again at once
// after every failure, and both ends would spin on that window. The first
// request of a window goes at once; while no frame of the window is
// presented, each further request waits twice as long as the gap before
// it, from 100 ms up to 10 s. A presented frame of the window starts it
// over. Part of the frame table; used only from the session task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace desktop::session {

class FreshFramePacer {
 public:
  using Instant = base::Clock::time_point;

  static constexpr auto kFirstGap = std::chrono::milliseconds(100);
  static constexpr auto kLongestGap = std::chrono::seconds(10);
  // Windows paced at once; a request for a further window is dropped (its
  // next failed frame asks again once there is room).
  static constexpr std::size_t kMaxWindows = 4096;

  // The window needs a fresh frame; it is asked for by the next `take_due`
  // at or after the window's due time.
  void want(std::uint64_t window_id, Instant now);
  // The windows whose request can go now, ascending; each is then waited
  // for at its next, doubled gap.
  std::vector<std::uint64_t> take_due(Instant now);
  // A frame of the window reached its canvas: its next request goes at once.
  void presented(std::uint64_t window_id);
  // The window is gone.
  void forget(std::uint64_t window_id);
  // When the earliest held-back request is due; none when none waits.
  std::optional<Instant> next_due() const;

  // The gap after the `requests`-th request of a window (1 or more).
  static base::Clock::duration gap_after(std::uint32_t requests);

 private:
  struct Window {
    std::uint32_t requests = 0;  // sent since its last presented frame
    Instant due{};               // no request before this
    bool wanted = false;
  };
  void make_room(Instant now);

  std::unordered_map<std::uint64_t, Window> windows_;
};

}  // namespace desktop::session
