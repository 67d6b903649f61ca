#pragma once

// The current target of a local drag out of a session window, and the
// session's messages its changes make: every Enter, Position, Leave and Drop
// takes the drag's next sequence, and every new target the next
// "native-target-N". Events are sent after the lock is released, in order.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/native/drag_source/drag_events.h"
#include "desktop/session/data/drag/drag_channel.h"

namespace desktop::native {

struct DragTargetState {
  std::string target_id;
  std::uint64_t local_window = 0;
  std::uint64_t remote_window_id = 0;  // 0: a window of another program
  std::uint64_t resize_counter = 0;
  std::int32_t x = 0, y = 0;
  std::uint64_t sequence = 0;
  bool accepted = false;
};

struct CurrentTarget {
  bool current = false;
  std::uint64_t sequence = 0;
};

class DragTargets {
 public:
  DragTargets(std::string drag_id, std::shared_ptr<desktop::session::data::RemoteSourceStatus> status,
              DragEventSink events);

  DragTargetState enter(std::uint64_t local_window, std::uint64_t remote_window_id, std::int32_t x, std::int32_t y,
                        std::uint64_t resize_counter);
  CurrentTarget move(const std::string& target_id, std::int32_t x, std::int32_t y, std::uint64_t resize_counter);
  void leave(const std::string& target_id);
  // A window of another program answered: the session hears it every time.
  void native_answer(bool accepted);
  // Sends DragDrop when allowed: for a session window, only when the session
  // accepted the target's current sequence; otherwise when the program's
  // window accepted.
  bool drop(const std::string& target_id, bool require_session_acceptance);

  std::optional<DragTargetState> current() const;
  bool dropped() const;
  bool handed_off() const;
  const std::string& drag_id() const { return drag_id_; }

 private:
  std::uint64_t next_sequence();  // under mu_

  const std::string drag_id_;
  std::shared_ptr<desktop::session::data::RemoteSourceStatus> status_;
  DragEventSink events_;
  mutable std::mutex mu_;
  std::optional<DragTargetState> target_;
  std::uint64_t sequence_counter_ = 0;
  std::uint64_t target_counter_ = 0;
  bool dropped_ = false;
  bool handed_off_ = false;
};

}  // namespace desktop::native
