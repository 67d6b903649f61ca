/*
 * Runs a dbus-daemon and the services a test puts on it as child processes. The constructor
 * announces the bus address in the environment, where services and connections made later find it.
 * Starting a service returns once its name has an owner, and the destructor stops the services
 * before the daemon they talk to.
 */
#include "platform/dbus_testing/private_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sdbus-c++/sdbus-c++.h>
#include <stdexcept>
#include <thread>

namespace platform::dbus_testing {
namespace {

pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed; _exit keeps the child from running the test process's exit
    // handlers.
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

PrivateBus::PrivateBus() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"}, fds[1]);
  // With the parent's write end closed, the read below ends if the daemon exits without printing
  // an address.
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  close(fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  for (pid_t p : services_) stop(p);
  stop(daemon_);
}

void PrivateBus::stop_service(pid_t pid) {
  // Forgotten before it is stopped, so the destructor does not signal a process already reaped; an
  // unknown pid is ignored.
  if (std::erase(services_, pid) > 0) stop(pid);
}

pid_t PrivateBus::start_service(std::vector<std::string> argv, const std::string& name) {
  pid_t pid = spawn(argv, -1);
  // Recorded before the wait, so the destructor also stops a service whose name never appeared.
  services_.push_back(pid);
  auto connection = sdbus::createSessionBusConnection();
  auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  for (int i = 0; i < 200; ++i) {
    bool has = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
    if (has) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("service did not appear: " + name);
}

}  // namespace platform::dbus_testing
