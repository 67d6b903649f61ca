#pragma once

// Listing the remote machine's applications page by page, and launching one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "marquen/norla/virtualdesktop/application/v1/application.pb.h"

namespace norla::proto::application {

namespace pb = ::marquen::norla::virtualdesktop::application::v1;

inline constexpr std::string_view kChannelType = "marquen.norla.virtualdesktop.application.v1";
inline constexpr std::string_view kServiceChannelType =
    "marquen.norla.virtualdesktop.application.v1.ApplicationService";
inline constexpr std::string_view kListApplicationsPath =
    "/marquen.norla.virtualdesktop.application.v1.ApplicationService/ListApplications";
inline constexpr std::string_view kLaunchApplicationPath =
    "/marquen.norla.virtualdesktop.application.v1.ApplicationService/LaunchApplication";

inline constexpr std::string_view kNotListedText = "the applications were not listed";
inline constexpr std::string_view kNotStartedText = "the application did not start";

inline constexpr std::uint32_t kPageSize = 500;
// An agent that never ends its listing must not make us call and collect
// without end; no desktop has anywhere near this many pages of applications.
inline constexpr std::size_t kMaxPages = 200;

// One listing: ask for `first_request()`, hand each answer to `add_page`, and
// send the request it yields until it yields none.
class ApplicationListing {
 public:
  static pb::ListApplicationsRequest first_request();

  // The request for the next page, or none when the listing is complete.
  // Fails with kNotListedText when the agent keeps paging past kMaxPages.
  base::Result<std::optional<pb::ListApplicationsRequest>, std::string> add_page(
      pb::ListApplicationsResponse page);

  const std::vector<pb::Application>& applications() const { return applications_; }
  std::vector<pb::Application> take_applications() && { return std::move(applications_); }

 private:
  std::vector<pb::Application> applications_;
  std::size_t pages_ = 0;
};

pb::LaunchApplicationRequest launch_request(std::string desktop_file_id);

}  // namespace norla::proto::application
