#pragma once

#include <memory>
#include <string>

#include "app/controller/backends.h"
#include "desktop/signin/oidc/testing/signed_in_login.h"

namespace app::controller::testing {

// Test-only: the device-service calls of `project` at `base_url`, signed in
// without an identity provider (tokens last a day from `now`).
inline std::shared_ptr<NorlaProjectServices> signed_in_project(std::shared_ptr<http::HttpClient> http,
                                                                std::string base_url, base::Clock::time_point now,
                                                                std::string project) {
  auto login = desktop_signin::testing::signed_in_login(http, now, project);
  return std::make_shared<NorlaProjectServices>(
      desktop_service::NorlaApi(std::move(http), std::move(base_url), std::move(login), std::move(project)));
}

}  // namespace app::controller::testing
