/*
 * Checks the calls on a credential-store entry against an in-memory store: how an entry is named,
 * what a read gives after writes and deletes, which contents count as a token, and how failures
 * are worded. Every test builds its own store, so nothing carries over. Where a test needs odd
 * contents or a failing store it goes past the entry, planting bytes with `put` or errors with
 * `set_faults`, and then looks at what the entry's calls return.
 */
#include "desktop/signin/oidc/credential_entry.h"

#include <gtest/gtest.h>

#include "platform/credentials/memory_credential_store.h"

namespace desktop_signin {
namespace {

using platform::testing::MemoryCredentialStore;

TEST(CredentialEntry, NamesTheEntryByClientAndIssuerAsConfigured) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto plain = open_credential_entry(*store, "https://id.example.com", "desktop");
  auto slashed = open_credential_entry(*store, "https://id.example.com/", "desktop");
  ASSERT_TRUE(plain.has_value() && slashed.has_value());
  // Both writes go to one store, so if the trailing "/" were dropped from the name, "two" would
  // replace "one" and the first check below would fail.
  ASSERT_TRUE(write_stored_credential(*plain, "one").has_value());
  ASSERT_TRUE(write_stored_credential(*slashed, "two").has_value());
  EXPECT_EQ(store->secret_text("net.marquen.norla-desktop", "desktop https://id.example.com"), "one");
  EXPECT_EQ(store->secret_text("net.marquen.norla-desktop", "desktop https://id.example.com/"), "two");
  EXPECT_EQ(store->calls().reads, 0u) << "opening reads nothing";
}

TEST(CredentialEntry, ReadsWritesAndDeletes) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = open_credential_entry(*store, "i", "c");
  ASSERT_TRUE(entry.has_value());
  // An empty entry is a successful read that holds nothing; only a failing store gives an error.
  EXPECT_EQ(read_stored_credential(*entry).value(), std::nullopt);
  EXPECT_TRUE(delete_stored_credential(*entry).has_value()) << "a missing credential counts as removed";
  ASSERT_TRUE(write_stored_credential(*entry, "令牌").has_value());
  EXPECT_EQ(read_stored_credential(*entry).value(), "令牌");
  ASSERT_TRUE(write_stored_credential(*entry, "newer").has_value());
  EXPECT_EQ(read_stored_credential(*entry).value(), "newer");
  ASSERT_TRUE(delete_stored_credential(*entry).has_value());
  EXPECT_EQ(read_stored_credential(*entry).value(), std::nullopt);
}

TEST(CredentialEntry, BytesThatAreNotUtf8ReadAsNothing) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = open_credential_entry(*store, "i", "c");
  for (std::vector<std::uint8_t> bytes : {std::vector<std::uint8_t>{0xff}, {'a', 0xc3}, {0xed, 0xa0, 0x80},
                                          {0xe2, 0x28, 0xa1}, {0xf4, 0x90, 0x80, 0x80}}) {
    // The planted bytes sit under "c i", the client id "c" before the issuer "i", which is the
    // name the opened entry reads.
    store->put("net.marquen.norla-desktop", "c i", bytes);
    auto r = read_stored_credential(*entry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::nullopt);
  }
  // A well-formed sequence outside ASCII still comes back byte for byte, so the refusals above are
  // about malformed text only.
  store->put("net.marquen.norla-desktop", "c i", {0xf0, 0x9f, 0x98, 0x80});
  EXPECT_EQ(read_stored_credential(*entry).value(), "\xF0\x9F\x98\x80");
}

TEST(CredentialEntry, FailuresCarryTheStoresWords) {
  auto store = std::make_shared<MemoryCredentialStore>();
  store->set_faults({.open = "no keyring"});
  auto refused = open_credential_entry(*store, "i", "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the credential store failed: no keyring");

  // This set replaces the earlier one: `open` is no longer named, so opening works again and each
  // later call meets its own fault.
  store->set_faults({.read = "locked", .write = "full", .remove = "gone away"});
  auto entry = open_credential_entry(*store, "i", "c");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(read_stored_credential(*entry).error().text(), "the credential store failed: locked");
  EXPECT_EQ(write_stored_credential(*entry, "t").error().text(), "the credential store failed: full");
  EXPECT_EQ(delete_stored_credential(*entry).error().text(), "the credential store failed: gone away");
}

}  // namespace
}  // namespace desktop_signin
