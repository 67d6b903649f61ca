/*
 * Turns the account service's answers into the small values the controller works with. Both
 * queries take the same path: refresh the sign-in, put the resulting access token on the client,
 * send one request, then convert the outcome; a failure at either stage comes back as an
 * `AccountError`. The account answer goes through `verdict`, which picks one alternative of
 * `AccountCheck`, while the project answer is copied entry by entry with its paging numbers
 * range-checked. The two `run_` tasks wrap these queries and hand the result, good or bad, to a
 * callback.
 */
#include "desktop/service/api/account_queries.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "rest/service_result.h"

namespace desktop_service {

namespace v1 = account::v1;
using desktop_signin::AccountError;

namespace {

// Both queries pass this to `into_service_result` as the log target. The tests count warnings by
// the same text, so the two have to change together.
constexpr std::string_view kTarget = "desktop_account::iam";

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence `s` (valid: it came through the JSON
// reader).
char32_t decode(std::string_view s) {
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended where
  // char is signed.
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Thresholds run from the highest lead byte down, so 0xE3 stops at three bytes. U+3000 is E3 80
// 80: length 3, and `decode` gives 3 << 12 = 0x3000.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Works on whole code points, since a blank such as U+00A0 takes two bytes; white space between
// other characters stays.
std::string trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s.front())), s.size());
    if (!is_white_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead byte of
    // the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

// With one name missing the joining space ends up at an edge and is trimmed; with both missing
// only that space is left, which trims to nothing and selects the e-mail address.
AccountSummary summarize_account(const v1::AccountResource& a) {
  std::string name = trim_white_space(a.first_name + " " + a.last_name);
  if (name.empty()) name = a.email;
  return {a.id, a.email, std::move(name)};
}

AccountCheck verdict(const v1::AccountResource& a) {
  AccountSummary summary = summarize_account(a);
  switch (a.status) {
    case v1::AccountStatus::active:
      // A missing list and an empty one both count as nothing to accept.
      if (a.pending_agreements && !a.pending_agreements->empty()) return AccountAgreementsPending{std::move(summary)};
      return AccountUsable{std::move(summary)};
    case v1::AccountStatus::suspended:
      return AccountRestricted{std::move(summary), AccountRestriction::suspended};
    case v1::AccountStatus::banned:
      return AccountRestricted{std::move(summary), AccountRestriction::banned};
    case v1::AccountStatus::deleting:
      // Leaves the switch for the final return, which also catches a status value no case names.
      break;
  }
  return AccountRestricted{std::move(summary), AccountRestriction::deleting};
}

// 5000000000 exceeds 4294967295 and gives nullopt, as does -1; callers then choose their own
// fallback.
std::optional<std::uint32_t> as_u32(std::int64_t v) {
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

base::Task<base::Result<AccountCheck, AccountError>> check_account(std::shared_ptr<desktop_signin::Login> login) {
  auto access = co_await desktop_signin::refresh_sign_in(*login);
  if (!access) co_return base::make_unexpected(std::move(access.error()));
  auto outcome = co_await login->account.with_bearer_token(std::move(*access)).get_current_account();
  // A 404 means the service does not know the account, whatever the body.
  if (const auto* r = outcome.error_response(); r && r->status == 404) co_return AccountNotRegistered{};
  // Consumes the outcome, so the 404 test has to come before it.
  auto account = rest::into_service_result(std::move(outcome), kTarget);
  if (!account) co_return base::make_unexpected(AccountError::service(std::move(account.error())));
  co_return verdict(*account);
}

base::Task<base::Result<ProjectPage, AccountError>> list_projects(std::shared_ptr<desktop_signin::Login> login,
                                                                  std::string keyword, std::uint32_t page) {
  auto access = co_await desktop_signin::refresh_sign_in(*login);
  if (!access) co_return base::make_unexpected(std::move(access.error()));
  v1::ProjectQuery query;
  // Left unset for an empty keyword, which keeps the key out of the request body.
  if (!keyword.empty()) query.keyword = std::move(keyword);
  query.page = page;
  query.page_size = kProjectPageSize;
  auto outcome = co_await login->account.with_bearer_token(std::move(*access)).query_projects(query);
  auto list = rest::into_service_result(std::move(outcome), kTarget);
  if (!list) co_return base::make_unexpected(AccountError::service(std::move(list.error())));

  ProjectPage out;
  out.entries.reserve(list->items.size());
  for (auto& item : list->items) out.entries.push_back(v1::summarize_project(std::move(item.project), item.grant));
  out.page = as_u32(list->pagination.page).value_or(page);
  out.page_size = as_u32(list->pagination.page_size).value_or(kProjectPageSize);
  if (list->pagination.total_count && *list->pagination.total_count >= 0) {
    out.total_count = static_cast<std::uint64_t>(*list->pagination.total_count);
  }
  co_return out;
}

base::Task<void> run_account_check(std::shared_ptr<desktop_signin::Login> login,
                                   std::function<void(AccountLoaded)> report) {
  auto result = co_await check_account(std::move(login));
  report(AccountLoaded{std::move(result)});
}

base::Task<void> run_project_query(std::shared_ptr<desktop_signin::Login> login, std::string keyword,
                                   std::uint32_t page, std::function<void(ProjectPageLoaded)> report) {
  // The keyword is passed as a copy because the report still needs it after the query.
  auto result = co_await list_projects(std::move(login), keyword, page);
  report(ProjectPageLoaded{page, std::move(result), std::move(keyword)});
}

}  // namespace desktop_service
