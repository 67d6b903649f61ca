#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// One named secret of the user's credential store. The calls block, each at
// most for the store's time limit (a store that waits on the user, or never
// answers, fails the call); failures carry the store's own description.
class CredentialSlot {
 public:
  virtual ~CredentialSlot() = default;

  // The stored bytes, or nothing when no secret is stored under the name.
  virtual base::Result<std::optional<std::vector<std::uint8_t>>, std::string> read() = 0;
  // Stores `secret`, replacing an earlier one.
  virtual base::Result<void, std::string> write(std::span<const std::uint8_t> secret) = 0;
  // Removes the secret; a secret that is not there counts as removed.
  virtual base::Result<void, std::string> remove() = 0;
};

// The user's credential store, which keeps its secrets encrypted at rest and
// for this user only.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Names one entry by service and user. Opening neither reads nor creates
  // the secret; it fails when the store cannot be reached at all, so callers
  // can fall back to keeping the secret in memory.
  virtual base::Result<std::shared_ptr<CredentialSlot>, std::string> open(std::string_view service,
                                                                          std::string_view user) = 0;
};

// How long one call to the credential store may take before it fails with
// "the Secret Service did not answer in time".
inline constexpr std::chrono::milliseconds kCredentialCallLimit{10000};

// The store of this desktop session: the Secret Service on the session bus.
// Without a session bus, or with nobody answering for the Secret Service,
// every `open` fails.
std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds call_limit = kCredentialCallLimit);

}  // namespace platform
