/*
 * Checks the session channel's hand-written rules against exact wire bytes and fixed texts.
 * Outgoing messages are built, encoded and compared byte for byte, so a changed field number or
 * default shows up here. Incoming frames are made by encoding real ServerMessage values, then
 * passed through check_first_frame, whose failures are compared by kind and by reported text. The
 * tests share no state and can run in any order.
 */
#include "norla/proto/session/session_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace norla::proto::session {
namespace {

std::vector<std::uint8_t> bytes_of(const base::Bytes& b) { return {b.begin(), b.end()}; }

TEST(SessionHelpersTest, ChannelTypeListsKeepTheirOrder) {
  auto desktop = desktop_channel_types();
  ASSERT_EQ(desktop.size(), 25u);
  EXPECT_EQ(desktop.front(), "marquen.norla.virtualdesktop.display.v1");
  EXPECT_EQ(desktop[4], "marquen.norla.virtualdesktop.draw.v1.frame");
  EXPECT_EQ(desktop[14], "marquen.norla.virtualdesktop.datatransfer.v1.drag");
  EXPECT_EQ(desktop.back(), "marquen.norla.session.v1");
  ASSERT_EQ(terminal_channel_types().size(), 1u);
  EXPECT_EQ(terminal_channel_types()[0], "marquen.norla.terminal.v1");
}

TEST(SessionHelpersTest, ClientHelloWritesEveryTypeEvenEmptyOnes) {
  std::vector<std::string_view> types = {"a", "", "b"};
  auto msg = make_client_hello(types);
  // 0a LEN { 0a 01 'a' 0a 00 0a 01 'b' 12 05 "zh-CN" 1a 1b "marquen-norla-desktop/0.1.4" }
  auto encoded = bytes_of(msg.encode());
  // The outer length 0x2c is 44: the types take 3 + 2 + 3 bytes, the locale 7 and the client name
  // 2 + 27. The empty type still takes its two bytes 0a 00, because entries of a repeated field
  // are written even when empty.
  std::vector<std::uint8_t> expected = {0x0a, 0x2c, 0x0a, 0x01, 'a', 0x0a, 0x00, 0x0a, 0x01, 'b',
                                        0x12, 0x05, 'z',  'h',  '-', 'C',  'N'};
  expected.push_back(0x1a);
  expected.push_back(27);
  for (char c : std::string_view("marquen-norla-desktop/0.1.4")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(encoded, expected);
}

TEST(SessionHelpersTest, ClientFramesMatchTheirBytes) {
  // Tag 0x22 is field 4 with a nested message, and 08 02 inside it is reason 2. The empty phrase
  // takes no bytes.
  EXPECT_EQ(bytes_of(client_exit_close().encode()), (std::vector<std::uint8_t>{0x22, 0x02, 0x08, 0x02}));
  // A reading of 0 is a default and is left out, but the pong itself must still be written as an
  // empty field 3, or the agent would get a message with nothing set.
  EXPECT_EQ(bytes_of(pong_for(v1::Ping{.monotonic_ms = 0}).encode()), (std::vector<std::uint8_t>{0x1a, 0x00}));
  EXPECT_EQ(bytes_of(pong_for(v1::Ping{.monotonic_ms = 42}).encode()),
            (std::vector<std::uint8_t>{0x1a, 0x02, 0x08, 0x2a}));
}

TEST(SessionHelpersTest, CloseEndTexts) {
  struct Case {
    std::int32_t reason;
    std::string phrase;
    std::optional<std::string> text;
  };
  // Reasons 42, -1 and 10 have no name and so read like reason 0. Reason 3 yields no text at all
  // even though a phrase is given, while reason 2 with an empty phrase keeps the colon and the
  // trailing space.
  const Case cases[] = {
      {42, "bye", "CLOSE_REASON_UNSPECIFIED: bye"},
      {2, "", "CLOSE_REASON_CLIENT_EXIT: "},
      {-1, "x", "CLOSE_REASON_UNSPECIFIED: x"},
      {10, "y", "CLOSE_REASON_UNSPECIFIED: y"},
      {3, "q", std::nullopt},
      {0, "z", "CLOSE_REASON_UNSPECIFIED: z"},
      {4, "r", "CLOSE_REASON_SESSION_RESTARTING: r"},
      {9, "boom", "CLOSE_REASON_INTERNAL_ERROR: boom"},
  };
  for (const auto& c : cases) {
    v1::Close close{.reason = static_cast<v1::CloseReason>(c.reason), .reason_phrase = c.phrase};
    EXPECT_EQ(close_end_text(close), c.text) << c.reason;
  }
}

base::Bytes frame(const v1::ServerMessage& m) { return m.encode(); }

TEST(SessionHelpersTest, FirstFrameMustBeAServerHello) {
  v1::ServerMessage hello;
  hello.set_server_hello(v1::ServerHello{.channel_types = {}, .read_only = true, .participant_id = 7});
  auto ok = check_first_frame(frame(hello));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->channel_types.empty());
  EXPECT_EQ(ok->participant_id, 7u);

  v1::ServerMessage close;
  close.set_close(v1::Close{.reason = v1::CloseReason::PermissionDenied, .reason_phrase = "not you"});
  v1::ServerMessage list;
  list.set_participant_list({});
  // With nothing set this still decodes, so it must count as refused, not undecodable, just like a
  // channel that ended before its first frame.
  v1::ServerMessage empty;

  struct Case {
    std::optional<base::Bytes> frame;
    std::string report;
  };
  // Only a Close brings its own phrase into the report; the other answers share one fixed text.
  const Case cases[] = {
      {frame(close), "the session refused the handshake: not you"},
      {frame(list), "the session refused the handshake: no ServerHello"},
      {frame(empty), "the session refused the handshake: no ServerHello"},
      {std::nullopt, "the session refused the handshake: no ServerHello"},
  };
  for (const auto& c : cases) {
    auto r = check_first_frame(c.frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HandshakeFailure::Kind::refused);
    EXPECT_EQ(r.error().report_text(), c.report);
  }

  // Field 1 announces 5 bytes but only one follows, so decoding fails before any message kind is
  // known.
  const std::uint8_t truncated[] = {0x0a, 0x05, 0x0a};
  auto bad = check_first_frame(base::Bytes::copy_from(truncated));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, HandshakeFailure::Kind::undecodable);
  // The expected text comes from decoding the same bytes directly, so the decoder's wording can
  // change without breaking this test. Unlike a refusal, the report adds no prefix to it.
  EXPECT_EQ(bad.error().text, v1::ServerMessage::decode(std::span(truncated)).error().text());
  EXPECT_EQ(bad.error().report_text(), bad.error().text);
}

TEST(SessionHelpersTest, DrivingNeedsWriteAccessAndOwnId) {
  v1::ParticipantList list{.participants = {}, .driver_participant_id = 5};
  EXPECT_TRUE(is_driver(false, 5, list));
  EXPECT_FALSE(is_driver(true, 5, list));
  EXPECT_FALSE(is_driver(false, 6, list));
}

}  // namespace
}  // namespace norla::proto::session
