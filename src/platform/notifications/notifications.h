#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

// Desktop notifications: shown with a title, a body and actions; the user's
// choice and the closing come back as events.
namespace platform::notifications {

struct Action {
  std::string key;    // reported back when chosen
  std::string label;  // shown to the user
};

struct Notification {
  std::string title;
  std::string body;
  std::vector<Action> actions;
  // The notification this one replaces (0: a new one).
  std::uint32_t replaces = 0;
  // A local picture file shown with it; empty for none.
  std::string image_path;
  enum class Urgency : std::uint8_t { low = 0, normal = 1, critical = 2 };
  Urgency urgency = Urgency::normal;
  bool resident = false;   // kept on screen after an action is chosen
  bool transient = false;  // kept out of the desktop's history
  bool silent = false;     // shown without a sound
};

// Why the desktop closed a notification.
enum class CloseReason : std::uint32_t {
  expired = 1,
  dismissed = 2,
  closed_by_call = 3,
  undefined = 4,
};

struct ActionInvoked {
  std::uint32_t id;
  std::string key;
};

struct Closed {
  std::uint32_t id;
  CloseReason reason;
};

using Event = std::variant<ActionInvoked, Closed>;

// Receives events on the bus thread; the program hands them to the main
// thread through its event-loop proxy.
using EventSink = std::function<void(Event)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Returns the id the desktop gave the notification.
  virtual base::Result<std::uint32_t, std::string> show(const Notification& n) = 0;
  virtual base::Result<void, std::string> close(std::uint32_t id) = 0;
};

// The session bus's org.freedesktop.Notifications.
base::Result<std::unique_ptr<Notifier>, std::string> open_session_notifier(std::string app_name,
                                                                           EventSink sink);

}  // namespace platform::notifications
