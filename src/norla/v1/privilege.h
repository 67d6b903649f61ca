/*
 * Holds plain records for privilege requests, for a page of them and for the body of a denial,
 * each beside a constexpr description that ties its members to JSON keys. The describe overloads
 * take a std::type_identity tag, so argument-dependent lookup can find them through the namespace
 * of the described type, with no object needed. In these records a std::optional member may be
 * absent or null, and the others are required. The macros at the end refer callers to codecs
 * compiled in resources.cc.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/timestamp.h"
#include "base/uuid.h"
#include "json/codec.h"

// Requests for elevated rights raised on managed machines.
namespace norla::v1 {

// Also the values of the list call's "state" query (see json::name_of).
enum class PrivilegeRequestState { pending, approved, denied, expired, cancelled };

// Only names are passed, not enumerators, so the pairing rests on order: "approved" comes second
// because the enumerator approved has the value 1. Inserting or moving a state means making the
// same change in both lists.
constexpr auto describe(std::type_identity<PrivilegeRequestState>) {
  return json::enumeration<PrivilegeRequestState>("PrivilegeRequestState", "pending", "approved",
                                                  "denied", "expired", "cancelled");
}

enum class PrivilegeDecider { user, always_approve, automatic_review };

constexpr auto describe(std::type_identity<PrivilegeDecider>) {
  return json::enumeration<PrivilegeDecider>("PrivilegeDecider", "user", "always_approve",
                                             "automatic_review");
}

struct PrivilegeRequestResource {
  std::string command_line;
  base::Timestamp created_at;
  std::optional<base::Timestamp> decided_at;
  std::optional<PrivilegeDecider> decided_by;
  base::Timestamp expires_at;
  base::Uuid id;
  base::Uuid machine_id;
  std::string pam_service;
  std::optional<std::string> reason;
  std::string remote_host;
  std::optional<std::string> session_id;  // plain text: session ids are opaque
  // The default serves records built in code. It does not fill a gap on reading: a document
  // without "state" is refused with a missing field error.
  PrivilegeRequestState state = PrivilegeRequestState::pending;
  std::string tty;
  std::string username;
  friend bool operator==(const PrivilegeRequestResource&, const PrivilegeRequestResource&) = default;
};

constexpr auto describe(std::type_identity<PrivilegeRequestResource>) {
  using json::field;
  using R = PrivilegeRequestResource;
  // The order of fields is part of the format. It decides which slot a value has in the array form
  // and which absent key is reported first, so reordering changes behaviour even though the keys
  // stay the same.
  return json::record("PrivilegeRequestResource", field("command_line", &R::command_line),
                      field("created_at", &R::created_at), field("decided_at", &R::decided_at),
                      field("decided_by", &R::decided_by), field("expires_at", &R::expires_at),
                      field("id", &R::id), field("machine_id", &R::machine_id),
                      field("pam_service", &R::pam_service), field("reason", &R::reason),
                      field("remote_host", &R::remote_host), field("session_id", &R::session_id),
                      field("state", &R::state), field("tty", &R::tty),
                      field("username", &R::username));
}

struct PrivilegeRequestList {
  std::vector<PrivilegeRequestResource> items;
  // Page numbers and counts are signed 64-bit integers with no range check in the record, so a
  // page of -1 is read as it stands.
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::int64_t total_count = 0;
  friend bool operator==(const PrivilegeRequestList&, const PrivilegeRequestList&) = default;
};

constexpr auto describe(std::type_identity<PrivilegeRequestList>) {
  using json::field;
  return json::record("PrivilegeRequestList", field("items", &PrivilegeRequestList::items),
                      field("page", &PrivilegeRequestList::page),
                      field("page_size", &PrivilegeRequestList::page_size),
                      field("total_count", &PrivilegeRequestList::total_count));
}

// Optional body of a denial; without a reason the call sends no body at all.
struct ReasonBody {
  // When unset, the body is written as {} rather than with a null reason.
  std::optional<std::string> reason;
  friend bool operator==(const ReasonBody&, const ReasonBody&) = default;
};

constexpr auto describe(std::type_identity<ReasonBody>) {
  return json::record("ReasonBody", json::field("reason", &ReasonBody::reason));
}

}  // namespace norla::v1

// Placed outside the namespace with fully qualified names. Each type listed here has a matching
// NORLA_JSON_DEFINE_CODEC line in resources.cc, and the two lists must be kept in step.
NORLA_JSON_EXTERN_CODEC(norla::v1::PrivilegeRequestResource);
NORLA_JSON_EXTERN_CODEC(norla::v1::PrivilegeRequestList);
NORLA_JSON_EXTERN_CODEC(norla::v1::ReasonBody);
