/*
 * Declares the JSON bodies for joining a session, renewing a participant's lease and moving a
 * session along. A join sends an offer and a public key and gets back the participant, its peer
 * connection, a signed authorization, the RTC configuration, the signing keys and the time the
 * lease ends; a renewal brings a new end time and refreshes the last three of these except that
 * the authorization may be missing. Requests use std::optional for what the caller may leave out,
 * and unset members are not written at all. As in the other resource headers, each describe lists
 * its fields in ascending key order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "json/codec.h"
#include "norla/v1/peer_connection.h"
#include "norla/v1/signing.h"

// Session participants: joining, lease renewal and migration.
namespace norla::v1 {

// An identity with its name (a session's or a participant's user).
struct NamedIdentity {
  base::Uuid id;
  std::string name;
  friend bool operator==(const NamedIdentity&, const NamedIdentity&) = default;
};

constexpr auto describe(std::type_identity<NamedIdentity>) {
  using json::field;
  return json::record("NamedIdentity", field("id", &NamedIdentity::id),
                      field("name", &NamedIdentity::name));
}

struct ParticipantResource {
  std::string client_name;
  base::Timestamp created_at;
  // Signed 64-bit, so negative numbers read too. The JSON value must be an integer: "7" and 7.0
  // are both refused.
  std::int64_t id = 0;  // names the participant in later paths, in decimal
  // Any texts: the service may grant permissions this client does not know.
  std::vector<std::string> permissions;
  // The default serves objects built in code; an explicit null in the JSON is refused, not read as
  // false.
  bool read_only = false;
  std::string source_address;
  NamedIdentity user;
  friend bool operator==(const ParticipantResource&, const ParticipantResource&) = default;
};

// Field order is also the element order of the array form, so inserting a field moves the
// positions after it.
constexpr auto describe(std::type_identity<ParticipantResource>) {
  using json::field;
  return json::record("ParticipantResource", field("client_name", &ParticipantResource::client_name),
                      field("created_at", &ParticipantResource::created_at),
                      field("id", &ParticipantResource::id),
                      field("permissions", &ParticipantResource::permissions),
                      field("read_only", &ParticipantResource::read_only),
                      field("source_address", &ParticipantResource::source_address),
                      field("user", &ParticipantResource::user));
}

// What a join may ask for; only ever written.
enum class PermissionScope {
  files_transfer,
  clipboard_use,
  terminal_use,
  ports_forward,
  devices_use,
  printing_use,
  ssh_agent_use,
  privilege_approve,
  logs_read,
};

// Each text belongs to the enumerator at the same position. Adding or moving an enumerator without
// its text would make a join ask for a different permission and still compile as long as the
// counts agree.
constexpr auto describe(std::type_identity<PermissionScope>) {
  return json::enumeration<PermissionScope>(
      "PermissionScope", "norla:files.transfer", "norla:clipboard.use", "norla:terminal.use",
      "norla:ports.forward", "norla:devices.use", "norla:printing.use", "norla:ssh_agent.use",
      "norla:privilege.approve", "norla:logs.read");
}

// Three states matter for the optional members: unset leaves the key out, while false or an empty
// list is a value and is written. Tests build this struct by position, so member order matters to
// them as well.
struct CreateParticipantRequest {
  std::optional<std::string> client_name;
  std::string offer;
  // Written in the order given by the caller, with no sorting by enumerator.
  std::optional<std::vector<PermissionScope>> permissions;
  std::string public_key;  // standard Base64 of the join's 32-byte Ed25519 public key
  std::optional<bool> read_only;
  friend bool operator==(const CreateParticipantRequest&, const CreateParticipantRequest&) = default;
};

constexpr auto describe(std::type_identity<CreateParticipantRequest>) {
  using json::field;
  return json::record("CreateParticipantRequest",
                      field("client_name", &CreateParticipantRequest::client_name),
                      field("offer", &CreateParticipantRequest::offer),
                      field("permissions", &CreateParticipantRequest::permissions),
                      field("public_key", &CreateParticipantRequest::public_key),
                      field("read_only", &CreateParticipantRequest::read_only));
}

// Every member is required, and a fault in any nested one refuses the whole answer, so a caller
// never holds a participant without its lease time or authorization.
struct CreateParticipantResponse {
  SignedMessage authorization;  // message: an encoded control.v1 Authorization
  // An instant, not a duration; the answer to a renewal carries the next one.
  base::Timestamp lease_expires_at;
  ParticipantResource participant;
  PeerConnection peer_connection;
  RtcConfiguration rtc_configuration;
  // The key must be present, but the list may be empty, so callers cannot count on a first
  // element. One entry without its public_key refuses the answer.
  std::vector<SigningKey> signing_keys;
  friend bool operator==(const CreateParticipantResponse&,
                         const CreateParticipantResponse&) = default;
};

constexpr auto describe(std::type_identity<CreateParticipantResponse>) {
  using json::field;
  return json::record("CreateParticipantResponse",
                      field("authorization", &CreateParticipantResponse::authorization),
                      field("lease_expires_at", &CreateParticipantResponse::lease_expires_at),
                      field("participant", &CreateParticipantResponse::participant),
                      field("peer_connection", &CreateParticipantResponse::peer_connection),
                      field("rtc_configuration", &CreateParticipantResponse::rtc_configuration),
                      field("signing_keys", &CreateParticipantResponse::signing_keys));
}

struct RenewParticipantRequest {
  // Unset writes {}, while an empty list writes {"peer_authorizations":[]}; the two are different
  // requests on the wire.
  std::optional<std::vector<SignedMessage>> peer_authorizations;
  friend bool operator==(const RenewParticipantRequest&, const RenewParticipantRequest&) = default;
};

constexpr auto describe(std::type_identity<RenewParticipantRequest>) {
  return json::record("RenewParticipantRequest",
                      json::field("peer_authorizations", &RenewParticipantRequest::peer_authorizations));
}

struct RenewParticipantResponse {
  // Missing and null both read as empty, so test it before use. The join answer has the same
  // member as required.
  std::optional<SignedMessage> authorization;
  base::Timestamp lease_expires_at;
  // Required like signing_keys, though an empty list is accepted; only the member above may be
  // left out.
  std::vector<SignedMessage> peer_authorizations;
  RtcConfiguration rtc_configuration;
  std::vector<SigningKey> signing_keys;
  friend bool operator==(const RenewParticipantResponse&, const RenewParticipantResponse&) = default;
};

// In the array form the optional member still takes its place: null comes first when there is no
// authorization, and the lease time is second.
constexpr auto describe(std::type_identity<RenewParticipantResponse>) {
  using json::field;
  return json::record("RenewParticipantResponse",
                      field("authorization", &RenewParticipantResponse::authorization),
                      field("lease_expires_at", &RenewParticipantResponse::lease_expires_at),
                      field("peer_authorizations", &RenewParticipantResponse::peer_authorizations),
                      field("rtc_configuration", &RenewParticipantResponse::rtc_configuration),
                      field("signing_keys", &RenewParticipantResponse::signing_keys));
}

// Body and answer of both migration calls.
struct MigrationStep {
  // Held as raw bytes and carried as standard padded Base64: bytes fb ff become "+/8=", and no
  // bytes become "". The URL-safe alphabet and missing padding are refused on reading.
  base::Bytes checkpoint;  // an encoded transport.v1 Checkpoint
  friend bool operator==(const MigrationStep&, const MigrationStep&) = default;
};

// The single field makes the array form a list of exactly one element.
constexpr auto describe(std::type_identity<MigrationStep>) {
  return json::record("MigrationStep", json::field("checkpoint", &MigrationStep::checkpoint));
}

}  // namespace norla::v1

NORLA_JSON_EXTERN_CODEC(norla::v1::CreateParticipantRequest);
NORLA_JSON_EXTERN_CODEC(norla::v1::CreateParticipantResponse);
NORLA_JSON_EXTERN_CODEC(norla::v1::RenewParticipantRequest);
NORLA_JSON_EXTERN_CODEC(norla::v1::RenewParticipantResponse);
NORLA_JSON_EXTERN_CODEC(norla::v1::MigrationStep);
