// The identity provider's token answers, read by the sign-in's own reader
// and by the account service's record reader of the same answers: whatever
// the sign-in takes, the record reader takes with the same values, and an
// object the record reader takes the sign-in takes too. A failure always
// says why.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/v1/token.h"
#include "desktop/signin/oidc/token_answer.h"
#include "json/codec.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_object_text(std::string_view body) {
  const auto at = body.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && body[at] == '{';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool object = is_object_text(body);

  const auto ours = desktop_signin::read_token_response(body);
  const auto record = json::from_json<account::v1::TokenResponse>(body);
  if (!ours) require(!ours.error().empty());
  if (ours) {
    require(record.has_value());
    require(record->access_token == ours->access_token && record->expires_in == ours->expires_in &&
            record->refresh_token == ours->refresh_token);
  } else if (object) {
    require(!record.has_value());
  }

  const auto ours_error = desktop_signin::read_token_error_response(body);
  const auto record_error = json::from_json<account::v1::TokenErrorResponse>(body);
  if (!ours_error) require(!ours_error.error().empty());
  if (ours_error) {
    require(record_error.has_value());
    require(record_error->error == ours_error->error &&
            record_error->error_description == ours_error->error_description);
  } else if (object) {
    require(!record_error.has_value());
  }
  return 0;
}
