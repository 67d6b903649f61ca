/*
 * Pins how the session description readers and the max-message-size rewrite treat small hand-built
 * texts, both well formed and damaged. Most cases start from description(), which wraps the
 * fingerprint lines under test in an otherwise complete data channel description; the others pass
 * a few bare lines. Refusals go through fingerprint_error(), so a table can compare them as plain
 * strings. The exact strings matter, because they also show which check comes first when a text
 * could fail more than one.
 */
#include "virtualdesktop/peer/sdp_text.h"

#include <gtest/gtest.h>

#include <string>

namespace virtualdesktop::peer {
namespace {

// 32 groups of two hex digits, 95 characters with the colons. The first eight groups are in upper
// case and the next eight repeat them in lower case, so a reader that took only one case would
// fail.
const std::string kHex32 =
    "AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:"
    "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";

// The fingerprint lines go in unchanged and must bring their own line endings; `eol` ends only the
// fixed lines around them.
std::string description(const std::string& fingerprint_lines, const char* eol = "\r\n") {
  std::string s;
  for (const char* l : {"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
                        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:0"}) {
    s += l;
    s += eol;
  }
  s += fingerprint_lines;
  s += "a=sctp-port:5000";
  s += eol;
  s += "a=max-message-size:262144";
  s += eol;
  return s;
}

// A description that is accepted gives "ok", which no refusal case expects, so a wrong acceptance
// shows up as a mismatch. Each refusal must also be of the malformed kind.
std::string fingerprint_error(const std::string& sdp) {
  auto r = sdp_fingerprint(sdp);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, GreetingError::Kind::malformed);
  return std::string(r.error().text);
}

TEST(SdpFingerprint, ReadsTheSingleSha256Line) {
  auto r = sdp_fingerprint(description("a=fingerprint:sha-256 " + kHex32 + "\r\n"));
  ASSERT_TRUE(r);
  DtlsFingerprint expected = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                              0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(*r, expected);
  // Line feeds alone read the same.
  auto lf = sdp_fingerprint(description("a=fingerprint:sha-256 " + kHex32 + "\n", "\n"));
  ASSERT_TRUE(lf);
  EXPECT_EQ(*lf, expected);
}

TEST(SdpFingerprint, Refusals) {
  std::string fp = "a=fingerprint:sha-256 " + kHex32 + "\r\n";
  // Dropping the last three characters, ":ff", leaves 31 whole groups.
  std::string groups31 = kHex32.substr(0, kHex32.size() - 3);
  std::string one_digit = kHex32;
  // "AB" becomes "B": still 32 groups, but the first has one digit.
  one_digit.replace(0, 2, "B");
  struct Case {
    std::string sdp;
    const char* expected;
  };
  // A second fingerprint line is refused as "several fingerprints" even when its hash is sha-1, so
  // lines are counted before the hash name is looked at. The name is compared by case: "SHA-256"
  // is refused.
  const Case cases[] = {
      {"", "sdp"},
      {std::string(65537, 'a'), "sdp"},
      {description(fp) + std::string(1, '\0'), "sdp"},
      {description(""), "no fingerprint"},
      {description(fp + fp), "several fingerprints"},
      {description(fp + "a=fingerprint:sha-1 00:11\r\n"), "several fingerprints"},
      {description("a=fingerprint:sha-1 " + kHex32 + "\r\n"), "fingerprint hash"},
      {description("a=fingerprint:SHA-256 " + kHex32 + "\r\n"), "fingerprint hash"},
      {description("a=fingerprint:\r\n"), "fingerprint hash"},
      {description("a=fingerprint:sha-256 " + groups31 + "\r\n"), "fingerprint"},
      {description("a=fingerprint:sha-256 " + kHex32 + ":00\r\n"), "fingerprint"},
      {description("a=fingerprint:sha-256 " + one_digit + "\r\n"), "fingerprint"},
      {description("a=fingerprint:sha-256 " + kHex32 + " \r\n"), "fingerprint"},
      {description("a=fingerprint:sha-256 " + kHex32 + ":\r\n"), "fingerprint"},
      {description("a=fingerprint:sha-256 zz" + kHex32.substr(2) + "\r\n"), "fingerprint"},
  };
  for (const auto& c : cases) {
    // The cut keeps a failure message short for the 65537-character case.
    EXPECT_EQ(fingerprint_error(c.sdp), c.expected) << c.sdp.substr(0, 200);
  }
}

TEST(SdpFingerprint, PlusSignIsReadAsTheIntegerReaderDoes) {
  std::string hex = kHex32;
  // "+f" is as wide as the "AB" it replaces, so only the digits are in question; it reads as 15.
  hex.replace(0, 2, "+f");
  auto r = sdp_fingerprint(description("a=fingerprint:sha-256 " + hex + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0x0f);
}

TEST(SdpText, MediaIdAndMaxMessageSize) {
  std::string sdp = description("");
  EXPECT_EQ(sdp_media_id(sdp), "0");
  EXPECT_EQ(sdp_media_id("v=0\r\na=mid:data\r\na=mid:other\r\n"), "data");
  EXPECT_EQ(sdp_media_id("v=0\r\n"), "0");

  EXPECT_EQ(sdp_max_message_size(sdp), 262144u);
  // An announced 0 is a value of its own, distinct from the nothing returned for an absent or
  // unreadable size.
  EXPECT_EQ(sdp_max_message_size("a=max-message-size:0\r\n"), 0u);
  EXPECT_EQ(sdp_max_message_size("a=max-message-size:12x\r\n"), std::nullopt);
  EXPECT_EQ(sdp_max_message_size("a=sctp-port:5000\r\n"), std::nullopt);
}

TEST(SdpText, RewritesTheAnnouncedMaxMessageSize) {
  std::string sdp = description("");
  std::string out = sdp_with_max_message_size(sdp, 16512);
  EXPECT_EQ(sdp_max_message_size(out), 16512u);
  EXPECT_EQ(out.size(), sdp.size() - 1);  // "262144" became "16512"
  EXPECT_NE(out.find("a=max-message-size:16512\r\n"), std::string::npos);
  EXPECT_EQ(out.find("262144"), std::string::npos);

  // Added after the SCTP port when the description names no size.
  std::string bare = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sctp-port:5000\na=mid:0\n";
  EXPECT_EQ(sdp_with_max_message_size(bare, 16512),
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sctp-port:5000\n"
            "a=max-message-size:16512\na=mid:0\n");
  // With no line ending to copy, the added line is set off by a carriage return and line feed, and
  // the text still ends without one.
  EXPECT_EQ(sdp_with_max_message_size("a=sctp-port:5000", 7),
            "a=sctp-port:5000\r\na=max-message-size:7");
}

}  // namespace
}  // namespace virtualdesktop::peer
