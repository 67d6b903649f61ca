/*
 * Keeps notifications in memory instead of sending them: a counter hands out the ids, and raised
 * events reach the sink directly on the caller's thread.
 */
#pragma once

#include <vector>

#include "platform/notifications/notifications.h"

// Test-only: records what was shown and closed; the test raises events itself.
namespace platform::notifications {

class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(EventSink sink) : sink_(std::move(sink)) {}

  base::Result<std::uint32_t, std::string> show(const Notification& n) override {
    // A refused notification is neither recorded nor given an id.
    if (refuse) return base::make_unexpected(std::string("notification not shown: refused"));
    shown.push_back(n);
    // A replacement keeps its id and leaves the counter alone; new ids start at 1.
    return n.replaces != 0 ? n.replaces : ++last_id_;
  }
  base::Result<void, std::string> close(std::uint32_t id) override {
    closed.push_back(id);
    return {};
  }
  void raise(Event e) { sink_(std::move(e)); }

  bool refuse = false;
  std::vector<Notification> shown;
  std::vector<std::uint32_t> closed;

 private:
  EventSink sink_;
  std::uint32_t last_id_ = 0;
};

}  // namespace platform::notifications
