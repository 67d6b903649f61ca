/*
 * Passes the sessions' notification calls on to the desktop's table, with the machine's id as the
 * key of its source. Without a table these calls do nothing.
 */
#include "app/bindings/session_notifications.h"

namespace app::bindings {

void SessionNotifications::create(std::string_view machine_id, std::string session_id, std::string machine_name,
                                  base::Sender<controller::HostEvent> host_events) {
  if (!table_) return;
  table_->create(std::string(machine_id), std::move(session_id), std::move(machine_name),
                [events = std::move(host_events)](desktop::session::HostEvent e) mutable {
                  // The callback owns the sender, and the result of the send goes back to whoever
                  // called it.
                  return events.send_now(std::move(e));
                });
}

void SessionNotifications::post(std::string_view machine_id, std::unique_ptr<controller::notes::Notification> n) {
  // A null notification is dropped. Otherwise its contents are moved out, and the emptied object
  // is freed when the call ends.
  if (table_ && n) table_->post(std::string(machine_id), std::move(*n));
}

void SessionNotifications::take(std::string_view machine_id, std::uint64_t notification_id) {
  if (table_) table_->take(std::string(machine_id), notification_id);
}

void SessionNotifications::remove(std::string_view machine_id) {
  if (table_) table_->remove_source(std::string(machine_id));
}

}  // namespace app::bindings
