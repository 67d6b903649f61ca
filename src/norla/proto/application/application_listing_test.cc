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

// An answer of empty application entries (two bytes each on the wire, a
// whole record each in memory) is refused once it would take more than its
// memory budget, instead of growing to a hundred and fifty times its size.
TEST(ApplicationAnswers, EmptyEntriesCannotAmplifyTheAnswer) {
  std::vector<std::uint8_t> crafted;
  while (crafted.size() < (1u << 20)) crafted.insert(crafted.end(), {0x0A, 0x00});
  auto r = pb::ListApplicationsResponse::decode(base::Bytes::from_vector(crafted));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("ListApplicationsResponse.applications: decoded message exceeds its memory budget"),
            std::string::npos)
      << r.error().text();
  // What it would have held: elements of this size for every two bytes.
  EXPECT_GT(sizeof(pb::Application) / 2, kDecodeMemoryPerInputByte);

  // A real answer of the same size decodes whole.
  pb::ListApplicationsResponse real;
  while (real.encoded_len() < (1u << 20)) {
    auto& a = real.applications.emplace_back();
    a.desktop_file_id = "org.example.App" + std::to_string(real.applications.size()) + ".desktop";
    a.display_name = "Example";
    a.categories = {"Utility"};
  }
  auto decoded = pb::ListApplicationsResponse::decode(real.encode());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->applications.size(), real.applications.size());
}

}  // namespace
}  // namespace norla::proto::application
