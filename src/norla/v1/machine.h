/*
 * Declares the JSON shapes of an operating system, a machine feature, a machine and a page of
 * machines. Each struct is paired with a constexpr describe overload that ties key names to member
 * pointers; the std::type_identity argument carries no data and only selects the overload. The
 * shapes nest, from the page through its machines to their features and system, so one bad value
 * deep inside refuses the whole page. Fields are listed in ascending key order, which fixes both
 * the written key order and the positions of the array form.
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

// The managed machines of a project; read only.
namespace norla::v1 {

struct OperatingSystem {
  std::string id;  // a short name such as "debian", not a UUID
  std::string pretty_name;
  std::string version_id;
  friend bool operator==(const OperatingSystem&, const OperatingSystem&) = default;
};

// A system that is present must be complete: an object without version_id is refused, while the
// array form ["debian","Debian","12"] reads, its elements taken in field order.
constexpr auto describe(std::type_identity<OperatingSystem>) {
  using json::field;
  return json::record("OperatingSystem", field("id", &OperatingSystem::id),
                      field("pretty_name", &OperatingSystem::pretty_name),
                      field("version_id", &OperatingSystem::version_id));
}

enum class MachineFeatureState { available, unavailable };

// Names pair with enumerators by position, so both lists must change together. Matching is
// case-sensitive: "Available" is refused.
constexpr auto describe(std::type_identity<MachineFeatureState>) {
  return json::enumeration<MachineFeatureState>("MachineFeatureState", "available", "unavailable");
}

struct MachineFeature {
  std::vector<std::string> details;
  std::string name;  // dotted like a package name: "marquen.norla.virtualdesktop.host.v1"
  std::string reason;
  MachineFeatureState state = MachineFeatureState::available;
  friend bool operator==(const MachineFeature&, const MachineFeature&) = default;
};

constexpr auto describe(std::type_identity<MachineFeature>) {
  using json::field;
  return json::record("MachineFeature", field("details", &MachineFeature::details),
                      field("name", &MachineFeature::name), field("reason", &MachineFeature::reason),
                      field("state", &MachineFeature::state));
}

struct MachineResource {
  std::string agent_version;
  std::string architecture;
  base::Timestamp created_at;
  bool directory_synced = false;
  std::vector<MachineFeature> features;
  // Free text, unlike id, which must parse as a UUID: "build-01" is fine here and refused there.
  std::string hostname;
  base::Uuid id;
  std::string kernel_release;
  std::string name;
  bool online = false;
  // The only optional member: a missing key and an explicit null both read as empty.
  std::optional<OperatingSystem> operating_system;
  // Standard Base64 of the machine's 32-byte key, kept as read; checked
  // before a connection, not here.
  std::string public_key;
  base::Timestamp updated_at;
  friend bool operator==(const MachineResource&, const MachineResource&) = default;
};

// A new field belongs at its sorted place, since the fuzz target compares the output with a stock
// dump that sorts keys. It also shifts the later positions of the array form and changes its
// length, now 13.
constexpr auto describe(std::type_identity<MachineResource>) {
  using json::field;
  return json::record(
      "MachineResource", field("agent_version", &MachineResource::agent_version),
      field("architecture", &MachineResource::architecture),
      field("created_at", &MachineResource::created_at),
      field("directory_synced", &MachineResource::directory_synced),
      field("features", &MachineResource::features), field("hostname", &MachineResource::hostname),
      field("id", &MachineResource::id), field("kernel_release", &MachineResource::kernel_release),
      field("name", &MachineResource::name), field("online", &MachineResource::online),
      field("operating_system", &MachineResource::operating_system),
      field("public_key", &MachineResource::public_key),
      field("updated_at", &MachineResource::updated_at));
}

struct MachineList {
  std::vector<MachineResource> items;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  // May exceed items.size(), as items holds one page only. Values above the signed 64-bit maximum
  // are refused, not wrapped.
  std::int64_t total_count = 0;
  friend bool operator==(const MachineList&, const MachineList&) = default;
};

constexpr auto describe(std::type_identity<MachineList>) {
  using json::field;
  return json::record("MachineList", field("items", &MachineList::items),
                      field("page", &MachineList::page), field("page_size", &MachineList::page_size),
                      field("total_count", &MachineList::total_count));
}

}  // namespace norla::v1

NORLA_JSON_EXTERN_CODEC(norla::v1::MachineList);
