/*
 * Checks the text form of errors and their conversion from and to google.rpc.Status. Small helpers
 * build the details, a table runs the decoder over odd codes and malformed details, and the last
 * test inspects a written Status and reads it back.
 */
#include "virtualdesktop/rpc/status.h"

#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"

namespace virtualdesktop::rpc {
namespace {

google::protobuf::Any any(std::string_view url, base::Bytes value) {
  google::protobuf::Any a;
  a.type_url = std::string(url);
  a.value = std::move(value);
  return a;
}

// The values are encoded as given, so a test can send a negative delay or more than a second of
// nanos.
google::protobuf::Any retry(std::int64_t seconds, std::int32_t nanos) {
  google::rpc::RetryInfo r;
  r.retry_delay = google::protobuf::Duration{seconds, nanos};
  return any(kRetryInfoTypeUrl, r.encode());
}

// The fixed metadata entry lets the table check that metadata arrives along with the reason.
google::protobuf::Any info(std::string reason) {
  google::rpc::ErrorInfo i;
  i.reason = std::move(reason);
  i.metadata["k"] = "v";
  return any(kErrorInfoTypeUrl, i.encode());
}

TEST(RpcStatus, TextForm) {
  // Both are 20 characters of prefix with its slash and 20 of type name. Matching is exact, so a
  // slip in either constant would make the decoder pass over real details.
  EXPECT_EQ(kErrorInfoTypeUrl.size(), 40u);
  EXPECT_EQ(kRetryInfoTypeUrl.size(), 40u);
  EXPECT_EQ(connection_lost_status().text(), "Unavailable CONNECTION_LOST: connection lost");
  EXPECT_EQ(RpcError::make(RpcCode::Internal, "", "boom").text(), "Internal: boom");
  EXPECT_EQ(RpcError::make(RpcCode::NotFound, "", "").text(), "NotFound");
}

// In "first info garbage" the valid second ErrorInfo must not stand in for the broken first one.
// In "retry without delay" the empty value decodes, but holds no delay to take.
TEST(RpcStatus, DecodingStatusDetails) {
  struct Case {
    const char* name;
    std::int32_t code;
    std::vector<google::protobuf::Any> details;
    RpcCode want_code;
    std::string want_reason;
    std::optional<RetryDelay> want_retry;
  } cases[] = {
      {"code 17", 17, {}, RpcCode::Unknown, "", std::nullopt},
      {"code -1", -1, {}, RpcCode::Unknown, "", std::nullopt},
      {"code 99", 99, {}, RpcCode::Unknown, "", std::nullopt},
      {"first info garbage", 5, {any(kErrorInfoTypeUrl, base::Bytes::copy_from(std::string_view("\xff"))), info("B")},
       RpcCode::NotFound, "", std::nullopt},
      {"url with a space", 5, {any(std::string(kErrorInfoTypeUrl) + " ", info("A").value)}, RpcCode::NotFound, "",
       std::nullopt},
      {"other prefix", 5, {any("example.com/google.rpc.ErrorInfo", info("A").value)}, RpcCode::NotFound, "",
       std::nullopt},
      {"info", 8, {info("QUOTA")}, RpcCode::ResourceExhausted, "QUOTA", std::nullopt},
      {"retry normalised", 14, {retry(3, 1'500'000'000)}, RpcCode::Unavailable, "", RetryDelay{4, 500'000'000}},
      {"negative retry", 14, {retry(-1, 0)}, RpcCode::Unavailable, "", std::nullopt},
      {"retry without delay", 14, {any(kRetryInfoTypeUrl, base::Bytes())}, RpcCode::Unavailable, "", std::nullopt},
  };
  // The message is the same in each case and must come through whatever happens to the code or the
  // details.
  for (auto& c : cases) {
    google::rpc::Status s;
    s.code = c.code;
    s.message = "m";
    s.details = c.details;
    RpcError e = decode_status_details(s);
    EXPECT_EQ(e.code, c.want_code) << c.name;
    EXPECT_EQ(e.reason, c.want_reason) << c.name;
    EXPECT_EQ(e.retry_delay, c.want_retry) << c.name;
    EXPECT_EQ(e.message, "m") << c.name;
    // Cases that expect no reason have no ErrorInfo that was accepted, so there is no "k" to look
    // up.
    if (!c.want_reason.empty()) EXPECT_EQ(e.metadata.at("k"), "v") << c.name;
  }
}

TEST(RpcStatus, MakingAStatusAndBack) {
  auto lost = make_rpc_status(connection_lost_status());
  EXPECT_EQ(lost.code, 14);
  EXPECT_EQ(lost.message, "connection lost");
  // Without a retry delay, the ErrorInfo is the only detail.
  ASSERT_EQ(lost.details.size(), 1u);
  auto i = google::rpc::ErrorInfo::decode(lost.details[0].value);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->reason, "CONNECTION_LOST");
  EXPECT_EQ(i->domain, kErrorDomain);
  EXPECT_TRUE(i->metadata.empty());

  RpcError e = RpcError::make(RpcCode::FailedPrecondition, "FILE_MANIFEST_INVALID", "bad manifest");
  // The empty value checks that a key survives even when nothing is stored under it.
  e.metadata = {{"a", "1"}, {"b", ""}};
  e.retry_delay = RetryDelay{2, 5};
  auto s = make_rpc_status(e);
  ASSERT_EQ(s.details.size(), 2u);
  EXPECT_EQ(s.details[0].type_url, kErrorInfoTypeUrl);
  EXPECT_EQ(s.details[1].type_url, kRetryInfoTypeUrl);
  // Equality covers code, reason, message, metadata and delay, so a field lost on the way in
  // either direction fails here.
  EXPECT_EQ(decode_status_details(s), e);
}

}  // namespace
}  // namespace virtualdesktop::rpc
