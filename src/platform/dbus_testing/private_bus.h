#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Test-only: a private session bus and mock services on it, stopped on
// destruction. The bus address goes into DBUS_SESSION_BUS_ADDRESS.
namespace platform::dbus_testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Starts a process on the bus and waits until `name` is owned on it.
  pid_t start_service(std::vector<std::string> argv, const std::string& name);
  // Ends a process that `start_service` started, before the bus goes.
  void stop_service(pid_t pid);

 private:
  pid_t daemon_ = -1;
  std::string address_;
  std::vector<pid_t> services_;
};

}  // namespace platform::dbus_testing
