/*
 * Sorts terminal events by the variant alternative they hold, into display kinds and status kinds
 * that do not overlap. Prompt and Forwarding match neither, and a newly added alternative would
 * also yield false from both until listed.
 */
#include "app/controller/session_types.h"

namespace app::controller {

bool is_display_event(const TerminalEvent& e) {
  return std::holds_alternative<terminal_event::Attached>(e) || std::holds_alternative<terminal_event::Output>(e) ||
         std::holds_alternative<terminal_event::Resized>(e);
}

bool is_status_event(const TerminalEvent& e) {
  return std::holds_alternative<terminal_event::Connecting>(e) ||
         std::holds_alternative<terminal_event::Connected>(e) ||
         std::holds_alternative<terminal_event::Interrupted>(e) ||
         std::holds_alternative<terminal_event::Failed>(e) || std::holds_alternative<terminal_event::Exited>(e) ||
         std::holds_alternative<terminal_event::Closed>(e);
}

}  // namespace app::controller
