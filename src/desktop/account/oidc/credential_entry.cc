/*
 * Keeps the refresh token in the platform's credential store, in a slot named after the client and
 * the issuer. A caller opens an entry first, and reading, writing and deleting then go through the
 * slot that entry holds. Store failures come back as CredentialStoreError with the slot's own
 * error moved inside.
 */
#include "desktop/account/oidc/credential_entry.h"

#include <cstdint>
#include <span>
#include <vector>

namespace desktop_account {
namespace {

// Overlong forms, surrogates and code points above U+10FFFF fail, as does a sequence cut off at
// the end. Empty input passes.
bool is_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    std::size_t len = 0;
    // Bounds for the second byte, narrowed for four lead bytes: E0 80 80 is overlong and fails the
    // A0 minimum, ED A0 80 is a surrogate and fails the 9F maximum.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test comes first, so b[i + 1] is read only inside the span.
    if (i + len > b.size() || b[i + 1] < lo || b[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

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

base::Result<std::optional<std::string>, CredentialStoreError> read_stored_credential(const CredentialEntry& entry) {
  auto bytes = entry.slot->read();
  if (!bytes) return base::make_unexpected(CredentialStoreError{std::move(bytes.error())});
  // An empty slot and bytes that are not UTF-8 both count as no stored token, not as an error.
  if (!*bytes || !is_utf8(**bytes)) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
}

base::Result<void, CredentialStoreError> write_stored_credential(const CredentialEntry& entry,
                                                                 std::string_view refresh_token) {
  auto done = entry.slot->write(std::span(reinterpret_cast<const std::uint8_t*>(refresh_token.data()),
                                          refresh_token.size()));
  if (!done) return base::make_unexpected(CredentialStoreError{std::move(done.error())});
  return {};
}

base::Result<void, CredentialStoreError> delete_stored_credential(const CredentialEntry& entry) {
  auto done = entry.slot->remove();
  if (!done) return base::make_unexpected(CredentialStoreError{std::move(done.error())});
  return {};
}

}  // namespace desktop_account
