/*
 * Answers the account endpoints from data fixed at construction: the account, a filtered and paged
 * project list, and a token exchange per project. A request first needs a bearer token, whose
 * value is not compared, and is then routed by path and method: an unknown path gives 404, a known
 * one with the wrong method 405. The state holds nothing but constant options, so the handler
 * needs no lock, and replies are JSON with errors wrapped in an "error" object.
 */
#include "testing/service/account_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "account/v1/token.h"
#include "json/codec.h"

namespace norla_testing {

namespace v1 = account::v1;

namespace {

CannedReply error_reply(unsigned status, std::string_view reason, std::string message) {
  nlohmann::json e = {{"code", status}, {"message", std::move(message)}};
  // An empty reason is left out of the envelope instead of being sent as an empty text.
  if (!reason.empty()) e["reason"] = reason;
  return CannedReply{status, {{"content-type", "application/json"}}, nlohmann::json{{"error", e}}.dump(), false,
                     std::nullopt};
}

template <typename T>
CannedReply json_reply(unsigned status, const T& value) {
  return CannedReply{status, {{"content-type", "application/json"}}, json::to_json(value), false,
                     std::nullopt};
}

base::Timestamp timestamp_of(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // 1,500,000,000 ns become 1 s and 500,000,000 ns. This holds for times from 1970 on, as a
  // negative remainder would not fit the unsigned field.
  return base::Timestamp{ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
}

v1::GrantResource owner_grant() { return v1::GrantResource{true, true, std::vector<std::string>{"owner"}, {}}; }

}  // namespace

struct AccountService::State {
  explicit State(AccountServiceOptions o) : options(std::move(o)) {}
  const AccountServiceOptions options;

  CannedReply handle(const ReceivedRequest& req) {
    const std::string* auth = req.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The size test refuses a bare "Bearer " with nothing behind it.
    if (!auth || !auth->starts_with(kBearer) || auth->size() == kBearer.size()) {
      return error_reply(401, "UNAUTHENTICATED", "no bearer token");
    }
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/account/v1/me") {
      if (req.method != "GET") return error_reply(405, "", "method not allowed");
      return json_reply(200, options.account);
    }
    if (path == "/account/v1/projects") {
      if (req.method != "QUERY") return error_reply(405, "", "method not allowed");
      return query_projects(req.body);
    }
    constexpr std::string_view kProjects = "/account/v1/projects/";
    constexpr std::string_view kScoped = "/scoped-tokens";
    // The strict size test needs at least one character of id between prefix and suffix. It also
    // keeps the subtraction below from wrapping when the two would share a slash, as in
    // "/account/v1/projects/scoped-tokens".
    if (path.starts_with(kProjects) && path.ends_with(kScoped) && path.size() > kProjects.size() + kScoped.size()) {
      if (req.method != "POST") return error_reply(405, "", "method not allowed");
      return scoped_token(path.substr(kProjects.size(), path.size() - kProjects.size() - kScoped.size()));
    }
    return error_reply(404, "", "no such resource");
  }

  CannedReply query_projects(const std::string& body) const {
    v1::ProjectQuery query;
    // An empty body is a query without filters: page 1 with 20 projects.
    if (!body.empty()) {
      auto parsed = json::from_json<v1::ProjectQuery>(body);
      if (!parsed) return error_reply(400, "INVALID_REQUEST", "the body is not a project query: " + parsed.error().message());
      query = std::move(*parsed);
    }
    const std::int64_t page = query.page.value_or(1);
    const std::int64_t page_size = query.page_size.value_or(20);
    if (page < 1 || page_size < 1 || page_size > 100) return error_reply(400, "INVALID_REQUEST", "bad page");
    std::vector<v1::ProjectAccessResource> all;
    for (const auto& p : options.projects) {
      // The keyword is a case-sensitive part of the name. Both filters have to pass when both are
      // given.
      if (query.keyword && p.name.find(*query.keyword) == std::string::npos) continue;
      if (query.statuses && std::find(query.statuses->begin(), query.statuses->end(), p.status) == query.statuses->end()) {
        continue;
      }
      all.push_back(v1::ProjectAccessResource{owner_grant(), p});
    }
    v1::ProjectAccessList out;
    out.pagination = v1::OffsetPagination{page, page_size, static_cast<std::int64_t>(all.size())};
    // Both ends are clamped to the list: with 45 matches and 20 per page, page 3 runs from 40 to
    // 45, and page 4 from 45 to 45, which is an empty page. The total still says 45.
    const auto first = std::min(all.size(), static_cast<std::size_t>((page - 1) * page_size));
    const auto last = std::min(all.size(), first + static_cast<std::size_t>(page_size));
    out.items.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(last));
    return json_reply(200, out);
  }

  CannedReply scoped_token(std::string_view raw_id) const {
    auto id = base::Uuid::parse(raw_id);
    // An id that does not parse matches no project, so it gets the same 404 as an unknown one.
    auto it = std::find_if(options.projects.begin(), options.projects.end(),
                           [&](const auto& p) { return id && p.id == *id; });
    if (it == options.projects.end()) return error_reply(404, "PROJECT_NOT_FOUND", "no such project");
    v1::ScopedTokenResponseBody out;
    out.expires_in = options.scoped_token_lifetime.count();
    out.expires_at = timestamp_of(std::chrono::system_clock::now() + options.scoped_token_lifetime);
    out.grant = owner_grant();
    out.project = *it;
    out.token = options.scoped_token;
    out.token_type = "Bearer";
    return json_reply(201, out);
  }
};

AccountService::AccountService(AccountServiceOptions options)
    : st_(std::make_shared<State>(std::move(options))) {
  auto cert = st_->options.authority->issue_server({st_->options.host}, {"127.0.0.1"});
  // The handler has its own reference to the state, so a request cannot outlive the data it reads.
  server_ = std::make_unique<HttpsServer>(
      cert, HttpsServer::Handler([st = st_](const ReceivedRequest& r) { return st->handle(r); }), st_->options.port);
}

AccountService::~AccountService() { server_.reset(); }

std::uint16_t AccountService::port() const { return server_->port(); }

std::string AccountService::host_url() const {
  return "https://" + st_->options.host + ":" + std::to_string(port());
}

}  // namespace norla_testing
