/*
 * Keeps the refresh token of a sign-in in the platform's credential store, one entry per pair of
 * issuer and client. open_credential_entry yields the entry that the read, write and delete calls
 * then work on. Errors of the store are wrapped in CredentialStoreError and handed to the caller.
 */
#include "desktop/signin/oidc/credential_entry.h"

#include <cstdint>
#include <span>
#include <vector>

#include "base/utf8.h"

namespace desktop_signin {

std::string credential_user_name(std::string_view issuer, std::string_view client_id) {
  return std::string(client_id) + " " + std::string(issuer);
}

base::Result<CredentialEntry, CredentialStoreError> open_credential_entry(platform::CredentialStore& store,
                                                                          std::string_view issuer,
                                                                          std::string_view client_id) {
  auto slot = store.open(kCredentialService, credential_user_name(issuer, client_id));
  if (!slot) return base::make_unexpected(CredentialStoreError{std::move(slot.error())});
  return CredentialEntry{std::move(*slot)};
}

base::Result<std::optional<std::string>, CredentialStoreError> read_stored_credential(
    const CredentialEntry& entry, platform::CredentialCallStop* stop) {
  auto bytes = entry.slot->read(stop);
  if (!bytes) return base::make_unexpected(CredentialStoreError{std::move(bytes.error())});
  // A missing entry and one that is not UTF-8 both read as "nothing stored", which is a success;
  // an error is left for a failed store call.
  if (!*bytes || !base::is_utf8(std::span<const std::uint8_t>(**bytes))) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
}

base::Result<void, CredentialStoreError> write_stored_credential(const CredentialEntry& entry,
                                                                 std::string_view refresh_token,
                                                                 platform::CredentialCallStop* stop) {
  auto done = entry.slot->write(
      std::span(reinterpret_cast<const std::uint8_t*>(refresh_token.data()), refresh_token.size()), stop);
  if (!done) return base::make_unexpected(CredentialStoreError{std::move(done.error())});
  return {};
}

base::Result<void, CredentialStoreError> delete_stored_credential(const CredentialEntry& entry,
                                                                  platform::CredentialCallStop* stop) {
  auto done = entry.slot->remove(stop);
  if (!done) return base::make_unexpected(CredentialStoreError{std::move(done.error())});
  return {};
}

}  // namespace desktop_signin
