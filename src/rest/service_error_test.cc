/*
 * Builds service errors from hand-written bodies and checks what a caller can read back: the
 * fields, the lookups by name and the one-line text. The helper from() feeds a status and a body
 * through service_error_from_response, so the envelope and fallback tests exercise the same path
 * as a real answer. The remaining tests construct the other two kinds directly, and drive the
 * delay parser with a table before checking it once more through a whole envelope.
 */
#include "rest/service_error.h"
#include "rest/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using rest::ServiceError;
using rest::service_error_from_response;

// The span only borrows the bytes of body, and the returned error outlives it, so the message must
// be the error's own copy.
rest::ServiceError from(std::uint16_t status, const std::string& body) {
  return service_error_from_response(
      status, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

TEST(ServiceError, ReadsTheEnvelope) {
  // The envelope's code 5 and status "NOT_FOUND" show up nowhere below: the number in the text is
  // the HTTP status, and the word after it is the reason.
  auto e = from(404, R"({"error":{"code":5,"status":"NOT_FOUND","message":"session not found","reason":"SESSION_NOT_FOUND"}})");
  ASSERT_NE(e.rejected(), nullptr);
  EXPECT_EQ(e.rejected()->message, "session not found");
  EXPECT_EQ(*e.reason(), "SESSION_NOT_FOUND");
  EXPECT_TRUE(e.rejected()->metadata.empty());
  EXPECT_FALSE(e.rejected()->retry_delay.has_value());
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.text(), "404 SESSION_NOT_FOUND: session not found");

  // An envelope without a message still counts as one, so the message is empty rather than the raw
  // body, and the unknown member "x" is ignored.
  auto meta = from(409, R"({"error":{"reason":"USER_HAS_DESKTOP_SESSION","metadata":{"sessionId":"s-1"}},"x":1})");
  EXPECT_EQ(meta.rejected()->message, "");
  ASSERT_NE(meta.metadata_value("sessionId"), nullptr);
  EXPECT_EQ(*meta.metadata_value("sessionId"), "s-1");
  EXPECT_EQ(meta.metadata_value("sessionid"), nullptr);

  EXPECT_EQ(from(400, R"({"error":{"message":"m"}})").text(), "400 -: m");
  // A missing reason prints as "-", while a reason that is present but empty prints as nothing,
  // which leaves the blank directly before the colon.
  EXPECT_EQ(from(400, R"({"error":{"message":"m","reason":""}})").text(), "400 : m");
}

TEST(ServiceError, FallsBackToTheStartOfAnUnreadableBody) {
  // 6 + 994 makes 1000 bytes, well over the 200 that the message keeps.
  std::string page = "<html>" + std::string(994, 'x');
  auto html = from(502, page);
  EXPECT_EQ(html.rejected()->message, page.substr(0, 200));
  EXPECT_FALSE(html.reason());
  EXPECT_EQ(html.text().substr(0, 7), "502 -: ");

  // The 200th and 201st bytes are one character: it is cut, and replaced.
  std::string cut = std::string(199, 'a') + "\xC3\xA9";
  // The cut leaves 199 letters and the lone lead byte C3, which becomes the three bytes of U+FFFD,
  // so the message is 202 bytes long.
  EXPECT_EQ(from(500, cut).rejected()->message, std::string(199, 'a') + "\xEF\xBF\xBD");

  // Four ways to miss the envelope: a metadata value that is not a string, no "error" member, an
  // empty body, and a byte inside the JSON string that is not UTF-8.
  for (const char* unreadable : {R"({"error":{"metadata":{"n":1}}})", R"({"other":{}})", "",
                                 "{\"error\":{\"message\":\"\xFF\"}}"}) {
    auto e = from(500, unreadable);
    // The expectation goes through lossy_utf8 because the last body holds the byte FF, which
    // cannot appear unchanged in the message.
    EXPECT_EQ(e.rejected()->message, rest::lossy_utf8(std::string_view(unreadable).substr(0, 200))) << unreadable;
    EXPECT_TRUE(e.rejected()->metadata.empty());
  }
}

TEST(ServiceError, DisplaysEveryKind) {
  EXPECT_EQ(ServiceError(ServiceError::NoAnswer{"Request timeout"}).text(), "no answer: Request timeout");
  ServiceError u(ServiceError::Unreadable{"unexpected successful status 200; generated return type selects `201`", 200});
  EXPECT_EQ(u.text(), "200 unreadable: unexpected successful status 200; generated return type selects `201`");
  EXPECT_EQ(u.status(), 200);
  EXPECT_EQ(ServiceError(ServiceError::NoAnswer{"x"}).status(), std::nullopt);
}

TEST(RetryDelay, ReadsSecondsToTheNearestNanosecond) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> delay;
  };
  // 0.0009765625 is 2^-10 and 0.0029296875 is 3 * 2^-10, both exact in binary, so their half
  // nanoseconds are true ties. 9223372036 is the largest whole number of seconds a 64-bit
  // nanosecond count holds; 1e19 lies beyond it but below 2^64 and so saturates, while
  // 18446744073709551616 is 2^64 itself and gives nothing.
  for (const auto& c : std::vector<Case>{
           {"1.5s", 1500ms},
           {"30s", 30s},
           {"2e1s", 20s},
           {"+2s", 2s},
           {"0s", 0ns},
           {"-0s", 0ns},
           {"0.0009765625s", 976562ns},    // 976562.5 ns exactly: a tie, to even
           {"0.0029296875s", 2929688ns},   // 2929687.5 ns, to even
           {"0.0000000004s", 0ns},
           {"1e-400s", 0ns},
           {"0.1s", 100ms},
           {"9223372036s", 9223372036s},
           {"1e19s", std::chrono::nanoseconds::max()},
           {"18446744073709551616s", std::nullopt},
           {"1e400s", std::nullopt},
           {"-1s", std::nullopt},
           {"infs", std::nullopt},
           {"nans", std::nullopt},
           {"1.5", std::nullopt},
           {"1.5 s", std::nullopt},
           {" 1.5s", std::nullopt},
           {"1.5S", std::nullopt},
           {"s", std::nullopt},
           {"", std::nullopt},
           {"+-1s", std::nullopt},
           {"0x10s", std::nullopt},
       }) {
    EXPECT_EQ(rest::parse_retry_delay(c.text), c.delay) << c.text;
  }
  auto e = from(429, R"({"error":{"message":"slow down","retry_delay":"1.5s"}})");
  EXPECT_EQ(e.rejected()->retry_delay, 1500ms);
  // A delay that does not parse is dropped on its own; the answer is still a rejection.
  EXPECT_FALSE(from(429, R"({"error":{"retry_delay":"soon"}})").rejected()->retry_delay.has_value());
}

}  // namespace
