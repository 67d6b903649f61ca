/*
 * Holds the account reply as plain structs and enums and tells the JSON codec how each maps to the
 * wire. Every type has a constexpr `describe` overload, chosen by a std::type_identity tag and
 * found through the namespace of the type it names, so it has to stay in that namespace.
 * AccountResource is the outermost record and reaches the others through its members.
 */
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/timestamp.h"
#include "json/codec.h"

// The signed-in account, as the account service answers "/account/v1/me".
namespace account::v1 {

// Upper case on the wire, unlike the project statuses.
enum class AccountStatus { active, suspended, banned, deleting };

// Wire names pair with the enumerators by position, so a new or moved enumerator needs the same
// change here.
constexpr auto describe(std::type_identity<AccountStatus>) {
  return json::enumeration<AccountStatus>("AccountStatus", "ACTIVE", "SUSPENDED", "BANNED",
                                                 "DELETING");
}

enum class AgreementType { terms, privacy, dpa };

constexpr auto describe(std::type_identity<AgreementType>) {
  return json::enumeration<AgreementType>("AgreementType", "TERMS", "PRIVACY", "DPA");
}

struct AgreementResource {
  base::Timestamp effective_at;
  AgreementType type = AgreementType::terms;
  std::string url;  // kept as received, not checked as a URL
  std::string version;
  friend bool operator==(const AgreementResource&, const AgreementResource&) = default;
};

// The order of the fields matters as well as their names, because a record can also be read from a
// JSON array by position.
constexpr auto describe(std::type_identity<AgreementResource>) {
  using json::field;
  return json::record("AgreementResource", field("effective_at", &AgreementResource::effective_at),
                             field("type", &AgreementResource::type),
                             field("url", &AgreementResource::url),
                             field("version", &AgreementResource::version));
}

// The std::optional members may be missing or null; a reply without one of the others is rejected.
struct AccountResource {
  std::optional<std::string> country;
  base::Timestamp created_at;
  std::string email;
  std::optional<base::Timestamp> email_verified_at;
  std::string first_name;
  std::string id;  // plain text, not a UUID
  std::string last_name;
  std::optional<std::string> locale;
  // No list and an empty list stay distinct: nullopt against an empty vector.
  std::optional<std::vector<AgreementResource>> pending_agreements;
  AccountStatus status = AccountStatus::active;
  friend bool operator==(const AccountResource&, const AccountResource&) = default;
};

constexpr auto describe(std::type_identity<AccountResource>) {
  using json::field;
  using R = AccountResource;
  // In the array form country is element 0 and status is element 9, so a field inserted in between
  // shifts all that follow it.
  return json::record(
      "AccountResource", field("country", &R::country), field("created_at", &R::created_at),
      field("email", &R::email), field("email_verified_at", &R::email_verified_at),
      field("first_name", &R::first_name), field("id", &R::id), field("last_name", &R::last_name),
      field("locale", &R::locale), field("pending_agreements", &R::pending_agreements),
      field("status", &R::status));
}

}  // namespace account::v1

NORLA_JSON_EXTERN_CODEC(account::v1::AccountResource);
