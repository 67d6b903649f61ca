/*
 * Describes projects, the account's grant in each and the query that lists them, both as C++
 * values and in their JSON form. Each wire type has a `describe` overload that the codec selects
 * by type, and nested types are reached through the fields of the outer one. A ProjectQuery goes
 * out as a request body and a ProjectAccessList comes back, with one grant and project pair per
 * item. ProjectSummary has no JSON form: summarize_project makes it from such a pair for use
 * inside the client.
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

// Projects an account can reach, with the account's grant in each.
namespace account::v1 {

enum class RuleEffect { allow, deny };

// The names follow the order of the enumerators, so the two lists have to change together.
constexpr auto describe(std::type_identity<RuleEffect>) {
  return json::enumeration<RuleEffect>("RuleEffect", "allow", "deny");
}

enum class ProjectTraitEffect { no_write, no_access };

// These wire names are in mixed case, unlike the lower-case rule effects and project statuses, and
// have to be kept exactly so.
constexpr auto describe(std::type_identity<ProjectTraitEffect>) {
  return json::enumeration<ProjectTraitEffect>("ProjectTraitEffect", "NoWrite", "NoAccess");
}

enum class ProjectStatus { active, deleting, deleted };

// Lower case here, while AccountStatus uses upper case. ProjectQuery sends the same names in its
// statuses.
constexpr auto describe(std::type_identity<ProjectStatus>) {
  return json::enumeration<ProjectStatus>("ProjectStatus", "active", "deleting", "deleted");
}

struct ResourceRefResource {
  std::string id;
  std::string type;
  friend bool operator==(const ResourceRefResource&, const ResourceRefResource&) = default;
};

// Since records can be read from arrays by position, the id has to stay before the type.
constexpr auto describe(std::type_identity<ResourceRefResource>) {
  using json::field;
  return json::record("ResourceRefResource", field("id", &ResourceRefResource::id),
                             field("type", &ResourceRefResource::type));
}

// Both lists are optional, so a rule that names no permissions or resources at all can be told
// from one with an empty list.
struct RuleResource {
  // A default-constructed rule allows, so code that builds one by hand has to set the effect to
  // get a denial.
  RuleEffect effect = RuleEffect::allow;
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::vector<ResourceRefResource>> resources;
  friend bool operator==(const RuleResource&, const RuleResource&) = default;
};

constexpr auto describe(std::type_identity<RuleResource>) {
  using json::field;
  return json::record("RuleResource", field("effect", &RuleResource::effect),
                             field("permissions", &RuleResource::permissions),
                             field("resources", &RuleResource::resources));
}

// A default grant has neither flag set. The flags are required on the wire, while roles and rules
// may be left out.
struct GrantResource {
  bool admin = false;
  bool owner = false;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::vector<RuleResource>> rules;
  friend bool operator==(const GrantResource&, const GrantResource&) = default;
};

constexpr auto describe(std::type_identity<GrantResource>) {
  using json::field;
  return json::record("GrantResource", field("admin", &GrantResource::admin),
                             field("owner", &GrantResource::owner),
                             field("roles", &GrantResource::roles),
                             field("rules", &GrantResource::rules));
}

// The values are signed and taken as received: nothing in this record checks that the page or the
// size is positive, or says whether pages count from zero or one.
struct OffsetPagination {
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::optional<std::int64_t> total_count;  // when the service counts
  friend bool operator==(const OffsetPagination&, const OffsetPagination&) = default;
};

constexpr auto describe(std::type_identity<OffsetPagination>) {
  using json::field;
  return json::record("OffsetPagination", field("page", &OffsetPagination::page),
                             field("page_size", &OffsetPagination::page_size),
                             field("total_count", &OffsetPagination::total_count));
}

// The default effect is the weaker of the two, no_write, so a trait that withholds all access has
// to say so.
struct ProjectTraitResource {
  ProjectTraitEffect effect = ProjectTraitEffect::no_write;
  std::string key;
  std::string reason;
  std::string value;
  friend bool operator==(const ProjectTraitResource&, const ProjectTraitResource&) = default;
};

constexpr auto describe(std::type_identity<ProjectTraitResource>) {
  using json::field;
  return json::record("ProjectTraitResource", field("effect", &ProjectTraitResource::effect),
                             field("key", &ProjectTraitResource::key),
                             field("reason", &ProjectTraitResource::reason),
                             field("value", &ProjectTraitResource::value));
}

// The creation and update times are required, while the two deletion times are optional and
// independent of `status`: the type does not tie them together. A reader should not assume that a
// deleted project has deleted_at set.
struct ProjectResource {
  base::Timestamp created_at;
  std::string created_by;
  std::optional<base::Timestamp> deleted_at;
  std::optional<base::Timestamp> deletion_requested_at;
  std::string description;
  // Held as a parsed UUID, unlike the account's id, which is plain text. ProjectSummary turns it
  // back into a string.
  base::Uuid id;
  std::string name;
  std::string slug;
  ProjectStatus status = ProjectStatus::active;
  // Not optional, so a project without traits is sent with an empty list and not with the member
  // left out.
  std::vector<ProjectTraitResource> traits;
  base::Timestamp updated_at;
  friend bool operator==(const ProjectResource&, const ProjectResource&) = default;
};

constexpr auto describe(std::type_identity<ProjectResource>) {
  using json::field;
  using R = ProjectResource;
  // Eleven fields in the order that the array form uses, from created_at at element 0 to
  // updated_at at element 10. Add a field where the service has it, not simply at the end.
  return json::record(
      "ProjectResource", field("created_at", &R::created_at), field("created_by", &R::created_by),
      field("deleted_at", &R::deleted_at), field("deletion_requested_at", &R::deletion_requested_at),
      field("description", &R::description), field("id", &R::id), field("name", &R::name),
      field("slug", &R::slug), field("status", &R::status), field("traits", &R::traits),
      field("updated_at", &R::updated_at));
}

// Keeps the grant next to its project, which are the two inputs that summarize_project takes.
struct ProjectAccessResource {
  GrantResource grant;
  ProjectResource project;
  friend bool operator==(const ProjectAccessResource&, const ProjectAccessResource&) = default;
};

constexpr auto describe(std::type_identity<ProjectAccessResource>) {
  using json::field;
  return json::record("ProjectAccessResource", field("grant", &ProjectAccessResource::grant),
                             field("project", &ProjectAccessResource::project));
}

// One page of results. The pagination member tells which page it is and is required even when
// `items` is empty.
struct ProjectAccessList {
  std::vector<ProjectAccessResource> items;
  OffsetPagination pagination;
  friend bool operator==(const ProjectAccessList&, const ProjectAccessList&) = default;
};

constexpr auto describe(std::type_identity<ProjectAccessList>) {
  using json::field;
  return json::record("ProjectAccessList", field("items", &ProjectAccessList::items),
                             field("pagination", &ProjectAccessList::pagination));
}

// Body of the project query (method QUERY on "/account/v1/projects").
struct ProjectQuery {
  // Each member of the query is optional, so a default-constructed ProjectQuery sets no keyword,
  // page or status filter.
  std::optional<std::string> keyword;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  // An unset list and an empty list are different values here, and operator== tells them apart.
  std::optional<std::vector<ProjectStatus>> statuses;
  friend bool operator==(const ProjectQuery&, const ProjectQuery&) = default;
};

// The keys here are the ones the request body carries, so renaming one changes the request and not
// just the C++ side.
constexpr auto describe(std::type_identity<ProjectQuery>) {
  using json::field;
  return json::record("ProjectQuery", field("keyword", &ProjectQuery::keyword),
                             field("page", &ProjectQuery::page),
                             field("page_size", &ProjectQuery::page_size),
                             field("statuses", &ProjectQuery::statuses));
}

// The client's record of one reachable project, made alike from a project
// list entry and from a scoped-token answer.
struct ProjectSummary {
  std::string id;  // the project's UUID, lower-case hyphenated
  std::string name;
  std::string slug;
  std::string description;
  bool no_access = false;  // a trait withholds all access: the project is suspended
  // The two flags have the same names as those in GrantResource; the project record itself does
  // not hold them.
  bool owner = false;
  bool admin = false;
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// Takes the project by value, so a caller that is done with it can move it in and spare copies of
// its strings. The grant is only read.
ProjectSummary summarize_project(ProjectResource project, const GrantResource& grant);

}  // namespace account::v1

// The two types named here are the ones that travel as whole bodies; the nested types are reached
// through their `describe` overloads. A new type that is read or written on its own needs a line
// as well.
NORLA_JSON_EXTERN_CODEC(account::v1::ProjectAccessList);
NORLA_JSON_EXTERN_CODEC(account::v1::ProjectQuery);
