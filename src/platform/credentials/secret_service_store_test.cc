#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace platform {
namespace {

TEST(SecretServiceStore, WithoutASessionBusNothingOpens) {
  std::string saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  auto slot = system_credential_store()->open("net.marquen.norla-desktop", "c i");
  if (!saved_bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (!saved_runtime.empty()) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error(), "no D-Bus session bus");
}

// A session bus on which nobody provides the Secret Service: the entry
// cannot be opened, so the caller falls back to memory.
TEST(SecretServiceStore, ABusWithoutASecretServiceRefusesTheEntry) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char program[] = "dbus-daemon";
  char session[] = "--session";
  char nofork[] = "--nofork";
  char print[] = "--print-address=1";
  char* argv[] = {program, session, nofork, print, nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(err, 0) << "dbus-daemon is needed for this test";
  std::string address;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  close(out[0]);
  ASSERT_FALSE(address.empty());

  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto slot = system_credential_store()->open("net.marquen.norla-desktop", "c i");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(slot.has_value());
  EXPECT_NE(slot.error().find("org.freedesktop.secrets"), std::string::npos) << slot.error();
}

TEST(SecretServiceStore, RefusesNamesItCannotStore) {
  EXPECT_EQ(system_credential_store()->open("", "u").error(), "the service name is empty");
  EXPECT_EQ(system_credential_store()->open("s", std::string_view("a\0b", 3)).error(),
            "a name holds a NUL character");
}

}  // namespace
}  // namespace platform
