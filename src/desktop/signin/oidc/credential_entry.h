#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/credentials/credential_store.h"

namespace desktop_signin {

// The credential store's service name of the stored sign-in.
inline constexpr std::string_view kCredentialService = "net.marquen.norla-desktop";

struct CredentialStoreError {
  std::string description;  // the store's own words

  std::string text() const { return "the credential store failed: " + description; }
};

// The one credential-store entry that keeps the refresh token across
// restarts; copies share the entry.
struct CredentialEntry {
  std::shared_ptr<platform::CredentialSlot> slot;
};

// The entry's user name: the client id, one blank and the issuer exactly as
// configured (a trailing "/" kept), so each issuer and client has its own.
std::string credential_user_name(std::string_view issuer, std::string_view client_id);

// Names the entry; reads and creates nothing.
base::Result<CredentialEntry, CredentialStoreError> open_credential_entry(platform::CredentialStore& store,
                                                                          std::string_view issuer,
                                                                          std::string_view client_id);

// The calls below block; one that shows the person a keyring prompt waits
// for the person until `stop` (when given) is requested.

// The stored refresh token; nothing when none is stored or when the stored
// bytes are not UTF-8 text.
base::Result<std::optional<std::string>, CredentialStoreError> read_stored_credential(
    const CredentialEntry& entry, platform::CredentialCallStop* stop = nullptr);

// Stores the token's bytes, replacing what was there.
base::Result<void, CredentialStoreError> write_stored_credential(const CredentialEntry& entry,
                                                                 std::string_view refresh_token,
                                                                 platform::CredentialCallStop* stop = nullptr);

// Removes the stored token; a token that is not there counts as removed.
base::Result<void, CredentialStoreError> delete_stored_credential(const CredentialEntry& entry,
                                                                  platform::CredentialCallStop* stop = nullptr);

}  // namespace desktop_signin
