#include "desktop/service/api/sessions.h"

#include <utility>

#include "base/uuid.h"

namespace desktop_service {

namespace v1 = norla::v1;

namespace {

bool is_live(v1::SessionState s) { return s == v1::SessionState::opening || s == v1::SessionState::open; }

// Whether the pages up to `page` cover `total_count`, that is page * 100 >=
// total_count, without overflowing on a count the service made up.
bool covers(std::int64_t page, std::int64_t total_count) {
  if (total_count <= 0) return true;
  const std::int64_t pages = total_count / kSessionPageSize + (total_count % kSessionPageSize != 0 ? 1 : 0);
  return page >= pages;
}

}  // namespace

base::Task<ApiResult<std::optional<v1::SessionResource>>> find_desktop_session(NorlaApi api, std::string machine_id,
                                                                               std::string user_id) {
  for (std::int64_t page = 1;; ++page) {
    v1::SessionListQuery query;
    query.page = page;
    query.page_size = kSessionPageSize;
    query.machine_id = machine_id;
    query.user_id = user_id;
    query.include_closed = false;
    auto list = co_await api.list_sessions(std::move(query));
    if (!list) co_return base::make_unexpected(std::move(list.error()));
    for (auto& session : list->items) {
      // The service filters by machine and user; the mode is judged later.
      if (session.desktop && is_live(session.state)) co_return std::optional(std::move(session));
    }
    if (list->items.empty() || covers(page, list->total_count)) co_return std::nullopt;
  }
}

ApiResult<v1::SessionResource> require_seamless_session(v1::SessionResource session) {
  if (session.desktop && session.desktop->mode == v1::DesktopMode::seamless) return session;
  return base::make_unexpected(NorlaApiError(NorlaApiError::DesktopModeSession{}));
}

base::Task<ApiResult<v1::SessionResource>> open_session(NorlaApi api, std::string machine_id, std::string user_id) {
  auto found = co_await find_desktop_session(api, machine_id, std::move(user_id));
  if (!found) co_return base::make_unexpected(std::move(found.error()));
  if (*found) co_return require_seamless_session(std::move(**found));

  auto machine = base::Uuid::parse(machine_id);
  if (!machine) {
    // Refused here the way the service would refuse it, without sending.
    co_return base::make_unexpected(
        NorlaApiError(rest::ServiceError(rest::ServiceError::Rejected{400, "invalid machine id", {}, {}, {}})));
  }
  v1::CreateSessionRequest request;
  request.desktop = v1::DesktopRequest{.mode = v1::DesktopMode::seamless};
  request.machine_id = *machine;
  auto created = co_await api.create_session(std::move(request));
  if (created) co_return created;

  // The user has a desktop session there already: use the one it names.
  const rest::ServiceError* refusal = created.error().service();
  const std::string* reason = refusal && refusal->rejected() ? refusal->reason() : nullptr;
  if (!reason || *reason != "USER_HAS_DESKTOP_SESSION") co_return created;
  const std::string* session_id = refusal->metadata_value("sessionId");
  if (!session_id) co_return created;
  auto existing = co_await api.get_session(*session_id);
  if (!existing) co_return base::make_unexpected(std::move(existing.error()));
  co_return require_seamless_session(std::move(*existing));
}

}  // namespace desktop_service
