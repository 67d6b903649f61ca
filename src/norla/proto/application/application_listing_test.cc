#include "norla/proto/application/application_listing.h"

#include <gtest/gtest.h>

namespace norla::proto::application {
namespace {

std::string to_hex(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

pb::ListApplicationsResponse page(std::vector<std::string> ids, std::string next) {
  pb::ListApplicationsResponse r;
  for (auto& id : ids) r.applications.emplace_back().desktop_file_id = std::move(id);
  r.next_page_token = std::move(next);
  return r;
}

TEST(ApplicationRequests, EncodeAsSent) {
  EXPECT_EQ(to_hex(ApplicationListing::first_request().encode()), "08f403");
  EXPECT_EQ(to_hex(launch_request("a.desktop").encode()), "0a09612e6465736b746f70");
}

TEST(ApplicationListing, JoinsPagesUntilTheTokenIsEmpty) {
  ApplicationListing listing;
  auto next = listing.add_page(page({"a", "b"}, "t1"));
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(to_hex((*next)->encode()), "08f40312027431");
  next = listing.add_page(page({}, "t2"));  // an empty page that goes on
  ASSERT_TRUE(next.has_value() && next->has_value());
  next = listing.add_page(page({"c"}, ""));
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  std::vector<std::string> ids;
  for (const auto& a : listing.applications()) ids.push_back(a.desktop_file_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ApplicationListing, StopsAnEndlessListing) {
  ApplicationListing listing;
  for (std::size_t i = 0; i < kMaxPages; ++i) {
    ASSERT_TRUE(listing.add_page(page({"x"}, "again")).has_value()) << i;
  }
  auto r = listing.add_page(page({"x"}, "again"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the applications were not listed");
}

}  // namespace
}  // namespace norla::proto::application
