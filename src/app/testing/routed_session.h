#pragma once

// Test-only: one machine's desktop session started in a running program,
// routed as the controller routes it: the session's host announced to the
// program's loop, the connection task started against the machine's
// stand-ins, and the session's events sent back through the loop.

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/connection/service_steps.h"
#include "app/controller/backends.h"
#include "app/testing/standins.h"
#include "base/async.h"
#include "base/runtime.h"
#include "testing/service/device_service.h"

namespace app::testing {

struct RoutedSession {
  std::unique_ptr<controller::RuntimeSessionTasks> tasks;
  base::Receiver<controller::ConnectionEvent> events;
};

// `key_byte` makes the session's key, one per session of the program.
inline RoutedSession start_routed_session(App& app, base::Runtime& runtime, const Standins& standins,
                                          std::string_view machine, std::string_view project_name,
                                          std::uint8_t key_byte) {
  RoutedSession s;
  s.tasks = std::make_unique<controller::RuntimeSessionTasks>(
      runtime.executor(), connection::native_session_services(runtime.executor(), standins.stack, nullptr));
  auto [events_tx, events_rx] = base::unbounded<controller::ConnectionEvent>();
  auto [host_tx, host_rx] = base::unbounded<controller::HostEvent>();
  s.events = std::move(events_rx);
  controller::SessionKey key{};
  key.fill(key_byte);
  auto canvases = s.tasks->make_canvases();
  (void)app.proxy().send(app_event::SessionStarted{std::string(machine), key, host_tx, canvases});
  s.tasks->start_desktop_connection(controller::DesktopConnectionStart{
      standins.project(runtime.clock().now(), project_name), std::string(machine),
      norla_testing::DeviceServiceOptions{}.user_id, standins.agent->machine_key(), canvases,
      [proxy = app.proxy(), key, machine = std::string(machine)](std::shared_ptr<controller::SeamlessEvent> e) {
        (void)proxy.send(app_event::SessionEvent{machine, key, std::move(e)});
      },
      std::move(events_tx), std::move(host_rx)});
  return s;
}

}  // namespace app::testing
