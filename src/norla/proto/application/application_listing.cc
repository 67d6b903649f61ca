/*
 * Builds the requests of a paged listing and gathers the answers: each page's entries are moved
 * into one vector, and its token is moved into the request that follows.
 */
#include "norla/proto/application/application_listing.h"

#include <iterator>
#include <utility>

namespace norla::proto::application {

pb::ListApplicationsRequest ApplicationListing::first_request() {
  pb::ListApplicationsRequest req;
  req.page_size = kPageSize;
  return req;
}

base::Result<std::optional<pb::ListApplicationsRequest>, std::string> ApplicationListing::add_page(
    pb::ListApplicationsResponse page) {
  // Counts before comparing, so page 200 is still accepted and page 201 fails before its entries
  // are added. Empty pages count too.
  if (++pages_ > kMaxPages) return base::make_unexpected(std::string(kNotListedText));
  applications_.insert(applications_.end(), std::make_move_iterator(page.applications.begin()),
                       std::make_move_iterator(page.applications.end()));
  if (page.next_page_token.empty()) return std::optional<pb::ListApplicationsRequest>();
  pb::ListApplicationsRequest next;
  next.page_size = kPageSize;
  next.page_token = std::move(page.next_page_token);
  return std::optional<pb::ListApplicationsRequest>(std::move(next));
}

pb::LaunchApplicationRequest launch_request(std::string desktop_file_id) {
  pb::LaunchApplicationRequest req;
  req.desktop_file_id = std::move(desktop_file_id);
  return req;
}

}  // namespace norla::proto::application
