/*
 * Checks the cases in which opening an entry is refused: no session bus announced, a bus without a
 * Secret Service, and names that are empty or hold a NUL. No keyring daemon is needed for them.
 */
#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/credentials/private_session_bus.h"

namespace platform {
namespace {

TEST(SecretServiceStore, WithoutASessionBusNothingOpens) {
  // Copied into strings because the pointers from getenv may not outlive the unsetenv calls.
  std::string saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  auto slot = system_credential_store()->open("net.marquen.norla-desktop", "c i");
  // Put back before the assertions, since a failing ASSERT leaves the test at once.
  if (!saved_bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (!saved_runtime.empty()) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error(), "no D-Bus session bus");
}

// A session bus on which nobody provides the Secret Service: the entry
// cannot be opened, so the caller falls back to memory.
TEST(SecretServiceStore, ABusWithoutASecretServiceRefusesTheEntry) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon is needed for this test";
  auto slot = system_credential_store()->open("net.marquen.norla-desktop", "c i");
  ASSERT_FALSE(slot.has_value());
  EXPECT_NE(slot.error().find("org.freedesktop.secrets"), std::string::npos) << slot.error();
}

TEST(SecretServiceStore, RefusesNamesItCannotStore) {
  EXPECT_EQ(system_credential_store()->open("", "u").error(), "the service name is empty");
  // The explicit length of 3 keeps the part after the NUL; built from the literal alone the view
  // would be just "a". Names are checked before the bus is looked for, so no bus is needed here.
  EXPECT_EQ(system_credential_store()->open("s", std::string_view("a\0b", 3)).error(),
            "a name holds a NUL character");
}

}  // namespace
}  // namespace platform
