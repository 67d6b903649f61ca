// The codec rules as the generated records follow them: presence, oneofs,
// repeated fields, unknown fields, the nesting budget and the decode errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codectest/v1/codectest.pb.h"
#include "marquen/norla/control/v1/control.pb.h"
#include "marquen/norla/rpc/v1/rpc.pb.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "marquen/norla/virtualdesktop/v1/virtualdesktop.pb.h"

namespace {

using namespace codectest::v1;
namespace vd = marquen::norla::virtualdesktop::v1;
namespace tr = marquen::norla::transport::v1;
namespace rpc = marquen::norla::rpc::v1;
namespace control = marquen::norla::control::v1;

using Wire = std::vector<std::uint8_t>;

// The parts are joined with nothing between them, so a test can set one field or encoding directly
// after another.
Wire cat(std::initializer_list<Wire> parts) {
  Wire out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename M>
Wire enc(const M& m) {
  return m.encode().to_vector();
}

// A length-delimited field: key, length, payload.
Wire delimited(std::uint8_t key, const Wire& payload) {
  // The key goes out as a single byte, which limits callers to field numbers 1 to 15. It is the
  // field number times eight plus wire type 2: 0x0A for field 1, 0x12 for field 2.
  Wire out{key};
  std::uint64_t n = payload.size();
  // The length is a varint, low seven bits first, with the high bit set on each byte but the last.
  // A payload of 200 bytes gives 0xC8, 0x01. The deep nesting tests need this, as their payloads
  // grow past 127 bytes.
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Yields the error text of a decode that should fail. If it succeeds after all, the record's debug
// text comes back instead, so the failed comparison shows what was read and error() is not called
// on a result without one.
template <typename M>
std::string error_text(const Wire& w) {
  auto r = M::decode(std::span<const std::uint8_t>(w));
  if (r) return "decoded: " + r->debug_text();
  return r.error().text();
}

// Both entry points must agree; yields the decoded record.
template <typename M>
M decode_ok(const Wire& w) {
  auto from_span = M::decode(std::span<const std::uint8_t>(w));
  auto from_bytes = M::decode(base::Bytes::copy_from(w));
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a record.
  EXPECT_TRUE(from_span.has_value()) << from_span.error().text();
  EXPECT_TRUE(from_bytes.has_value()) << from_bytes.error().text();
  // EXPECT_TRUE lets the function go on after a failure, so this return keeps the lines below from
  // dereferencing a missing record. The test is already marked as failed by then.
  if (!from_span || !from_bytes) return M{};
  EXPECT_EQ(*from_span, *from_bytes);
  return *from_span;
}

// Leads the expected decode error texts, so the cases list only the field chain and the cause.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// The chain runs from the innermost field outwards, and a oneof appears under its own name instead
// of that of the alternative. Errors found in a key, before a field is known, have no chain at
// all.
TEST(DecodeErrorTextTest, EachCauseHasItsTextAndFieldChain) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // Each 0xFF has the continuation bit set, so the varint is still open after ten bytes, the most
  // a 64-bit value can take.
  const Wire ten_ff(10, 0xFF);
  // A key is the field number times eight plus the wire type: 0x0D is field 1 with type 5, hence
  // ThirtyTwoBit where Size.width expects Varint. The key 80 80 80 80 10 is 0x10 shifted left by
  // 28, or 4294967296, one more than 32 bits hold. The group that is never closed fails where its
  // next key would start, which is why the cause is an invalid varint.
  const Case cases[] = {
      {"buffer ends inside a varint", error_text<vd::Size>({0x08}), "Size.width: invalid varint"},
      {"varint longer than 10 bytes", error_text<vd::Size>(cat({{0x08}, ten_ff, {0x01}})),
       "Size.width: invalid varint"},
      {"tenth byte above 1", error_text<vd::Size>(cat({{0x08}, Wire(9, 0xFF), {0x02}})),
       "Size.width: invalid varint"},
      {"not UTF-8 inside a oneof alternative",
       error_text<ServerMessage>(delimited(0x12, {0x12, 0x02, 0xC3, 0x28})),
       "Close.reason_phrase: ServerMessage.message: invalid string value: data is not UTF-8 encoded"},
      {"key above 32 bits", error_text<vd::Size>({0x80, 0x80, 0x80, 0x80, 0x10}),
       "invalid key value: 4294967296"},
      {"wire type 6", error_text<vd::Size>({0x0E}), "invalid wire type value: 6"},
      {"wire type 7 in a multi-byte key", error_text<vd::Size>({0xFF, 0x01}),
       "invalid wire type value: 7"},
      {"field number 0", error_text<vd::Size>({0x00}), "invalid tag value: 0"},
      {"field number 0, length-delimited", error_text<vd::Size>({0x02, 0x00}),
       "invalid tag value: 0"},
      {"wrong wire type", error_text<vd::Size>({0x0D, 0, 0, 0, 0}),
       "Size.width: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"wrong wire type for a list", error_text<Lists>({0x09, 0, 0, 0, 0, 0, 0, 0, 0}),
       "Lists.r_int32: invalid wire type: SixtyFourBit (expected Varint)"},
      {"end group as a known field", error_text<vd::Size>({0x0C}),
       "Size.width: invalid wire type: EndGroup (expected Varint)"},
      {"length beyond the buffer", error_text<vd::Image>({0x12, 0x05, 'a'}),
       "Image.data: buffer underflow"},
      {"fixed32 beyond the buffer", error_text<Scalars>({0x3D, 0x01, 0x02}),
       "Scalars.f_fixed32: buffer underflow"},
      {"unknown fixed64 beyond the buffer", error_text<vd::Size>({0x19, 0x01, 0x02}),
       "buffer underflow"},
      {"nested fields past the nested length",
       error_text<vd::Image>({0x1A, 0x01, 0x08, 0x05}), "Image.size: delimited length exceeded"},
      {"packed run past its length", error_text<Lists>({0x1A, 0x03, 1, 2, 3, 4, 0x08, 0x01}),
       "Lists.r_fixed32: delimited length exceeded"},
      {"end group with no group open", error_text<vd::Size>({0x1C}), "unexpected end group tag"},
      {"end group of another field", error_text<vd::Size>({0x1B, 0x24}),
       "unexpected end group tag"},
      {"group never closed", error_text<vd::Size>({0x1B, 0x08, 0x01}), "invalid varint"},
      {"Rust keyword field", error_text<Keywords>({0x08, 0x01}),
       "Keywords.r#type: invalid wire type: Varint (expected LengthDelimited)"},
      {"nested in a transport oneof", error_text<tr::Packet>(delimited(0x0A, {0x20, 0x01})),
       "Hello.challenge: Packet.packet: invalid wire type: Varint (expected LengthDelimited)"},
      {"envelope body", error_text<tr::Packet>(delimited(0x12, {0x38, 0x01})),
       "Envelope.body: Packet.packet: invalid wire type: Varint (expected LengthDelimited)"},
      {"remote call result", error_text<rpc::ServerMessage>(delimited(0x0A, {0x12, 0x03})),
       "CallResult.result: ServerMessage.message: buffer underflow"},
      {"map entry", error_text<Lists>({0x52, 0x02, 0x0A, 0x05}), "Lists.counts: buffer underflow"},
      {"timestamp inside an authorization", error_text<control::Authorization>({0x6A, 0x02, 0x08, 0x80}),
       "Timestamp.seconds: Authorization.issued_at: invalid varint"},
      {"checkpoint record", error_text<tr::Checkpoint>(delimited(0x22, {0x10})),
       "RetiredRange.last_channel_id: Checkpoint.retired_ranges: invalid varint"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all wrong cases, each by
    // its description.
    EXPECT_EQ(c.text, std::string(kPrefix) + c.expected) << c.what;
  }
}

TEST(DefaultsTest, EmptyBufferAndDefaultRecords) {
  // No bytes at all is a valid message: every field is absent and takes its default.
  EXPECT_EQ(decode_ok<Scalars>({}), Scalars{});
  EXPECT_EQ(decode_ok<tr::Packet>({}).packet_case(), tr::Packet::PacketCase::kNotSet);
  // Fields at their default are left out, so a default record encodes to nothing, the reverse of
  // the decodes above.
  EXPECT_TRUE(enc(Scalars{}).empty());
  EXPECT_TRUE(enc(vd::Region{}).empty());
  EXPECT_TRUE(enc(tr::Packet{}).empty());

  // A present nested message is written even when it encodes to nothing.
  vd::Image image;
  // Presence alone makes the difference: 0x1A is field 3 with a length, and the zero after it is
  // the length of an empty Size.
  image.size.emplace();
  EXPECT_EQ(enc(image), (Wire{0x1A, 0x00}));
  // The two decodes tell an absent size from a present empty one. A codec that dropped the empty
  // message would make them equal.
  EXPECT_FALSE(decode_ok<vd::Image>({}).size.has_value());
  auto with_size = decode_ok<vd::Image>({0x1A, 0x00});
  ASSERT_TRUE(with_size.size.has_value());
  EXPECT_EQ(*with_size.size, vd::Size{});
}

TEST(OneofTest, DefaultAlternativesAreWrittenAndKept) {
  ServerMessage m;
  // Choosing an alternative is information in itself, so it is written even at its default value.
  // Otherwise the reader would see a oneof that is not set.
  m.set_notice();
  EXPECT_EQ(enc(m), (Wire{0x1A, 0x00}));
  EXPECT_TRUE(decode_ok<ServerMessage>({0x1A, 0x00}).has_notice());
  // Setting ping replaces the notice. The encoding below holds field 4 with the value 0 and
  // nothing of field 3.
  m.set_ping(0);
  EXPECT_EQ(enc(m), (Wire{0x20, 0x00}));
  auto ping = decode_ok<ServerMessage>({0x20, 0x00});
  // The getter yields null unless its alternative is the one held, so the pointer is checked with
  // ASSERT before it is read.
  ASSERT_NE(ping.ping(), nullptr);
  EXPECT_EQ(*ping.ping(), 0u);

  // The transport's fixed encodings.
  tr::Packet p;
  p.set_close();
  EXPECT_EQ(enc(p), (Wire{0x2A, 0x00}));
  // The outer length of 2 covers the empty status: field 1 with length 0.
  p.set_close().status.emplace();
  EXPECT_EQ(enc(p), (Wire{0x2A, 0x02, 0x0A, 0x00}));
  p.set_checkpoint();
  EXPECT_EQ(enc(p), (Wire{0x22, 0x00}));
  tr::Envelope e;
  e.set_confirmation();
  EXPECT_EQ(enc(e), (Wire{0x2A, 0x00}));
  // The error code is at its default and is left out inside the message, while the alternative
  // that holds it is still written with length 0.
  e.set_close().error_code = tr::ErrorCode::Unspecified;
  EXPECT_EQ(enc(e), (Wire{0x4A, 0x00}));
  e.set_credit(0);
  EXPECT_EQ(enc(e), (Wire{0x40, 0x00}));
}

TEST(OneofTest, LastAlternativeWinsAndTheSameOneMerges) {
  Close close;
  close.reason_phrase = "bye";
  ServerHello hello;
  hello.participant_id = 9;
  ServerMessage a, b;
  a.set_close(close);
  b.set_server_hello(hello);
  // Comparing with the whole of b shows that nothing of the earlier close is left behind. The
  // reversed order on the next line shows that the position on the wire decides, not the field
  // number.
  EXPECT_EQ(decode_ok<ServerMessage>(cat({enc(a), enc(b)})), b);
  EXPECT_EQ(decode_ok<ServerMessage>(cat({enc(b), enc(a)})), a);

  // Alternatives of one type are told apart by their index.
  auto second = decode_ok<Choice>({0x0A, 0x02, 0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 'x'});
  EXPECT_EQ(second.choice_case(), Choice::ChoiceCase::kSecond);
  EXPECT_EQ(second.first(), nullptr);
  ASSERT_NE(second.second(), nullptr);
  EXPECT_EQ(second.second()->a, 0u);
  EXPECT_EQ(second.second()->s, "x");
  // The same alternative twice merges field by field.
  auto merged = decode_ok<Choice>({0x0A, 0x02, 0x08, 0x01, 0x0A, 0x03, 0x12, 0x01, 'x'});
  ASSERT_NE(merged.first(), nullptr);
  EXPECT_EQ(merged.first()->a, 1u);
  EXPECT_EQ(merged.first()->s, "x");
  Choice c;
  // The key 0x12 shows that field 2 was written, though the content alone could belong to either
  // alternative.
  c.set_second().a = 3;
  EXPECT_EQ(enc(c), (Wire{0x12, 0x02, 0x08, 0x03}));

  // Packet: hello then envelope holds the envelope; two envelopes merge.
  auto env_only = decode_ok<tr::Packet>(cat({delimited(0x0A, {0x10, 0x01}), delimited(0x12, {0x08, 0x05})}));
  ASSERT_TRUE(env_only.has_envelope());
  EXPECT_EQ(env_only.envelope()->channel_id, 5u);
  // The first envelope carries channel 5, sequence 1 and a credit of 7; the second carries
  // sequence 2 and an open with max_data 9. Merging keeps the channel, replaces the sequence and
  // moves the body oneof from credit to open.
  auto two = decode_ok<tr::Packet>(cat({delimited(0x12, {0x08, 0x05, 0x10, 0x01, 0x40, 0x07}),
                                        delimited(0x12, {0x10, 0x02, 0x22, 0x02, 0x10, 0x09})}));
  ASSERT_TRUE(two.has_envelope());
  EXPECT_EQ(two.envelope()->channel_id, 5u);
  EXPECT_EQ(two.envelope()->sequence, 2u);
  ASSERT_TRUE(two.envelope()->has_open());
  EXPECT_EQ(two.envelope()->open()->max_data, 9u);

  // A call result whose error comes before its payload succeeds.
  auto result = decode_ok<rpc::CallResult>({0x1A, 0x02, 0x08, 0x05, 0x12, 0x00});
  ASSERT_TRUE(result.has_payload());
  EXPECT_TRUE(result.payload()->empty());
}

TEST(MergeTest, LaterScalarsWinMessagesMergeListsAppend) {
  // The same scalar twice is no error; the second value replaces the first.
  EXPECT_EQ(decode_ok<vd::Size>({0x08, 0x01, 0x08, 0x02}).width, 2u);
  // Two encodings one after the other decode as their merge.
  vd::Size w, h;
  w.width = 1;
  h.height = 2;
  auto both = decode_ok<vd::Size>(cat({enc(w), enc(h)}));
  EXPECT_EQ(both.width, 1u);
  EXPECT_EQ(both.height, 2u);
  // Field 3 occurs twice, once with only the width and once with only the height. Replacing
  // instead of merging would lose the 3.
  auto image = decode_ok<vd::Image>({0x1A, 0x02, 0x08, 0x03, 0x1A, 0x02, 0x10, 0x04});
  ASSERT_TRUE(image.size);
  EXPECT_EQ(image.size->width, 3u);
  EXPECT_EQ(image.size->height, 4u);

  // Single elements and packed runs of one list, in wire order.
  auto lists = decode_ok<Lists>({0x08, 0x01, 0x0A, 0x02, 0x02, 0x03, 0x08, 0x04});
  EXPECT_EQ(lists.r_int32, (std::vector<std::int32_t>{1, 2, 3, 4}));
  Lists packed;
  packed.r_int32 = {1, -1};
  packed.r_bool = {true, false};
  auto bytes = enc(packed);
  // The first list takes key and length (2), one byte for 1 and ten for -1, which is sign-extended
  // to 64 bits. The second takes key, length and two bools (4).
  EXPECT_EQ(bytes.size(), 2u + 1 + 10 + 4u);
  EXPECT_EQ(decode_ok<Lists>(bytes), packed);

  // Map entries: a later key replaces; missing key or value is the default.
  auto maps = decode_ok<Lists>({0x52, 0x05, 0x0A, 0x01, 'k', 0x10, 0x01, 0x52, 0x05, 0x0A,
                                0x01, 'k', 0x10, 0x02, 0x52, 0x00});
  EXPECT_EQ(maps.counts, (std::map<std::string, std::int32_t>{{"", 0}, {"k", 2}}));
}

TEST(UnknownFieldTest, EveryWireTypeIsSkippedAndDropped) {
  // The known fields stand at both ends, so a skip that takes too few or too many bytes would
  // spoil the height. The inner group must be closed by its own end key 0x44 before 0x3C can close
  // the outer one.
  Wire w = {0x08, 0x05,                          // width
            0x18, 0x96, 0x01,                    // 3: varint
            0x21, 1, 2, 3, 4, 5, 6, 7, 8,        // 4: fixed64
            0x2A, 0x02, 0xC3, 0x28,              // 5: length-delimited, not UTF-8 and unchecked
            0x35, 1, 2, 3, 4,                    // 6: fixed32
            0x3B, 0x08, 0x01, 0x43, 0x44, 0x3C,  // 7: group holding a group
            0x10, 0x07};                         // height
  auto size = decode_ok<vd::Size>(w);
  EXPECT_EQ(size.width, 5u);
  EXPECT_EQ(size.height, 7u);
  // Encoding again gives just the two known fields, so unknown data does not travel through a
  // decode and encode.
  EXPECT_EQ(enc(size), (Wire{0x08, 0x05, 0x10, 0x07}));
  // Authorization has no fields 8 and 10.
  auto auth = decode_ok<control::Authorization>({0x42, 0x01, 'x', 0x50, 0x01, 0x58, 0x01});
  EXPECT_TRUE(auth.read_only);
  // An empty message drops whatever arrives in it.
  EXPECT_EQ(decode_ok<vd::Empty>(w), vd::Empty{});
}

// `levels` Nodes nested through `child` below the top-level one.
Wire nested_nodes(int levels) {
  Wire inner;
  // Built from the inside out, each pass wrapping what is there: two levels give 0A 02 0A 00.
  for (int i = 0; i < levels; ++i) inner = delimited(0x0A, inner);
  return inner;
}

// `levels` unknown groups (field 9) nested inside each other.
Wire nested_groups(int levels) {
  Wire w;
  // All start keys come first and then as many end keys, so two levels give 4B 4B 4C 4C. Start and
  // end share field 9 and differ in the wire type, 3 and 4.
  for (int i = 0; i < levels; ++i) w.push_back(0x4B);
  for (int i = 0; i < levels; ++i) w.push_back(0x4C);
  return w;
}

TEST(NestingBudgetTest, HundredLevelsDecodeAndTheNextFails) {
  // The budget counts levels below the top-level message, so 100 nested Nodes mean 101 records in
  // all.
  auto deep = decode_ok<Node>(nested_nodes(100));
  int depth = 0;
  // Counts the steps through child, starting at the top-level record, which itself is not counted.
  for (const Node* n = &deep; n->child; n = &*n->child) ++depth;
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(enc(deep), nested_nodes(100));

  // The input is a temporary that ends with this statement, so the lines below look at the error
  // alone.
  auto r = Node::decode(std::span<const std::uint8_t>(nested_nodes(101)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "recursion limit reached");
  // The level that is refused adds its field to the chain as well: 100 entered plus the one that
  // failed.
  EXPECT_EQ(r.error().context().size(), 101u);
  EXPECT_THAT(r.error().text(), testing::StartsWith(std::string(kPrefix) + "Node.child: Node.child: "));

  // Map entries and oneof alternatives count as levels too.
  Wire via_oneof;
  // 0x22 is field 4, which belongs to the oneof link, as the name in the expected text shows.
  for (int i = 0; i < 101; ++i) via_oneof = delimited(0x22, via_oneof);
  EXPECT_THAT(error_text<Node>(via_oneof), testing::EndsWith("Node.link: recursion limit reached"));

  // Unknown groups spend the same budget.
  EXPECT_EQ(decode_ok<vd::Size>(nested_groups(100)), vd::Size{});
  // The groups are unknown fields, so there is no chain between the prefix and the cause.
  EXPECT_EQ(error_text<vd::Size>(nested_groups(101)), std::string(kPrefix) + "recursion limit reached");
}

TEST(ScalarTest, NumbersKeepTheirValues) {
  Scalars s;
  s.f_int32 = -1;
  // A negative int32 is sign-extended to 64 bits before it is written, and 64 bits at seven per
  // byte need ten bytes.
  EXPECT_EQ(enc(s).size(), 11u);  // key and a ten-byte varint
  EXPECT_EQ(decode_ok<Scalars>(enc(s)).f_int32, -1);

  Close negative;
  // Enum numbers are written like an int32, so a negative one takes ten bytes too.
  negative.reason = static_cast<CloseReason>(-2);
  EXPECT_EQ(enc(negative).size(), 11u);
  EXPECT_EQ(decode_ok<Close>(enc(negative)).reason, static_cast<CloseReason>(-2));

  // An enum number without a name is kept as it is.
  auto unknown = decode_ok<Close>({0x08, 0x07});
  EXPECT_EQ(static_cast<int>(unknown.reason), 7);
  EXPECT_EQ(enc(unknown), (Wire{0x08, 0x07}));
  EXPECT_EQ(static_cast<int>(decode_ok<tr::ChannelClose>({0x08, 0x07}).error_code), 7);

  // 32-bit fields keep the low 32 bits; bool is any non-zero value.
  auto hello = decode_ok<tr::Hello>({0x48, 0x85, 0x80, 0x80, 0x80, 0x10});
  EXPECT_EQ(hello.max_message_size, 5u);
  // The varint 80 01 is 128. Its first byte carries no value bits, so a reader that looked at that
  // byte alone would get false.
  EXPECT_TRUE(decode_ok<ServerHello>({0x10, 0x80, 0x01}).read_only);

  // Zigzag: -1 is 1, 1 is 2.
  vd::Rectangle r;
  r.x = -1;
  r.y = 1;
  EXPECT_EQ(enc(r), (Wire{0x08, 0x01, 0x10, 0x02}));
  EXPECT_EQ(decode_ok<vd::Rectangle>(enc(r)), r);

  // Explicit presence: a present zero is written, an absent one is not.
  Scalars opt;
  opt.o_int32 = 0;
  opt.o_string = "";
  // Field numbers from 16 on need a key of two bytes: 88 01 is 128, field 16 as a varint, and 92
  // 01 is 146, field 18 with a length. The zero after each is the value 0 and the length of the
  // empty string.
  EXPECT_EQ(enc(opt), (Wire{0x88, 0x01, 0x00, 0x92, 0x01, 0x00}));
  auto back = decode_ok<Scalars>(enc(opt));
  EXPECT_EQ(back.o_int32, std::optional<std::int32_t>(0));
  EXPECT_FALSE(back.o_bool.has_value());

  // Negative zero keeps its sign.
  Scalars nz;
  // Minus zero compares equal to zero, so an encoder that tests the value with == would leave the
  // field out and lose the sign. For the same reason the check uses signbit and not equality.
  nz.f_double = -0.0;
  EXPECT_TRUE(std::signbit(decode_ok<Scalars>(enc(nz)).f_double));
}

TEST(BytesTest, DecodedBytesShareTheReceivedBuffer) {
  tr::Datagram d;
  d.channel_id = 3;
  d.data = base::Bytes::copy_from(std::string_view("payload"));
  base::Bytes frame = d.encode();
  auto shared = tr::Datagram::decode(frame);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->data, d.data);
  // The key and value of channel_id take two bytes, and the key and length of data two more, so
  // the payload starts at offset 4 of the frame.
  EXPECT_EQ(shared->data.data(), frame.data() + 4);  // no copy
  // A span does not own its memory, so a record decoded from it must hold its own copy. The last
  // check of this part wants the data outside the frame's range.
  auto copied = tr::Datagram::decode(frame.span());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->data, d.data);
  EXPECT_TRUE(copied->data.data() < frame.data() || copied->data.data() >= frame.end());

  // encode appends to what the buffer holds.
  base::BytesMut out;
  // The marker byte must still be there afterwards, and the buffer must grow by exactly
  // encoded_len().
  out.push_back(0x99);
  d.encode(out);
  EXPECT_EQ(out.size(), 1 + d.encoded_len());
  EXPECT_EQ(out.data()[0], 0x99);
}

TEST(NamesTest, EnumsKeywordsAndDebugText) {
  // text_name yields the name from the schema, prefix included, and nullopt for a number that has
  // none. debug_name yields the C++ enumerator instead.
  EXPECT_EQ(text_name(CloseReason::Done), "CLOSE_REASON_DONE");
  EXPECT_EQ(text_name(CloseReason::PopUp), "CLOSE_REASON_POP_UP");
  EXPECT_EQ(text_name(static_cast<CloseReason>(9)), std::nullopt);
  EXPECT_EQ(text_name(static_cast<Mode>(0)), std::nullopt);  // the placeholder has no name
  EXPECT_EQ(text_name(Mode::Fast), "MODE_FAST");
  EXPECT_EQ(text_name(Legacy::BetaTwo), "BETA_TWO");
  EXPECT_EQ(text_name(Outer::Kind::A), "KIND_A");
  EXPECT_EQ(text_name(tr::OpenFailureReason::AdministrativelyProhibited),
            "OPEN_FAILURE_REASON_ADMINISTRATIVELY_PROHIBITED");
  EXPECT_EQ(debug_name(tr::ErrorCode::NoError), "NoError");

  Keywords k;
  k.type = "t";
  // for and class are reserved words in C++, so these members end in an underscore; type and self
  // are not and stay as they are.
  k.for_ = -3;
  k.self = true;
  k.class_ = 4;
  EXPECT_EQ(decode_ok<Keywords>(enc(k)), k);

  Close c;
  c.reason = CloseReason::Done;
  c.reason_phrase = "a\"b\n";
  ServerMessage m;
  m.set_close(c);
  // The oneof is printed under its own name with the alternative in front of the record. Quotes
  // and newlines are escaped, so the text stays on one line.
  EXPECT_EQ(m.debug_text(), "ServerMessage{message: close(Close{reason: Done, reason_phrase: \"a\\\"b\\n\"})}");
  EXPECT_EQ(ServerMessage{}.debug_text(), "ServerMessage{message: None}");
  vd::Image image;
  image.data = base::Bytes::copy_from(std::string_view("abc"));
  // A bytes field is shown by its size alone, not by its content.
  EXPECT_EQ(image.debug_text(), "Image{mime_type: \"\", data: <3 bytes>, size: None, content_hash: <0 bytes>}");
  vd::Rectangle r;
  r.x = -2;
  r.width = 5;
  EXPECT_EQ(r.debug_text(), "Rectangle{x: -2, y: 0, width: 5, height: 0}");
  Lists l;
  l.r_enum = {CloseReason::Done, static_cast<CloseReason>(42)};
  l.counts = {{"a", 1}};
  // An enum number without a name is printed as the plain number, here 42.
  EXPECT_THAT(l.debug_text(), testing::HasSubstr("r_enum: [Done, 42]"));
  EXPECT_THAT(l.debug_text(), testing::HasSubstr("counts: {\"a\": 1}"));

  EXPECT_EQ(tr::Packet::kFullName, "marquen.norla.transport.v1.Packet");
  EXPECT_EQ(Outer::Inner::kMessageName, "Inner");
}

TEST(NamesTest, FieldsNamedLikeGeneratedLocals) {
  Shadowing s;
  // Each field set here gets a value other than its default, so one that is mixed up with a local
  // of the same name breaks the round trip or the length.
  s.d = 1;
  s.budget = -2;
  s.field = "f";
  s.e = {3, 4};
  s.v = {{"k", "v"}};
  s.p = base::Bytes::copy_from(std::string_view("p"));
  s.n = 5;
  s.out = "o";
  s.set_limit("l");
  s.in.emplace().a = 6;
  EXPECT_EQ(decode_ok<Shadowing>(enc(s)), s);
  EXPECT_EQ(enc(s).size(), s.encoded_len());
}

TEST(RecursiveTest, MutuallyRecursiveRecordsRoundTrip) {
  Tree t;
  t.owner.emplace().name = "o";
  t.owner->root.emplace().forests.emplace_back().name = "deep";
  // This forest has a root that is present but empty, which must survive the round trip along with
  // the filled one above.
  t.forests.emplace_back().root.emplace();
  Tree copy = t;  // Box copies deeply
  EXPECT_EQ(copy, t);
  // If the copy shared the boxed records, this change would show in both trees and they would
  // still compare equal.
  copy.owner->root->forests[0].name = "changed";
  EXPECT_NE(copy, t);
  EXPECT_EQ(decode_ok<Tree>(enc(t)), t);

  Node n;
  n.set_next().value = 4;
  // The child holds an alternative at its default value, so the presence rule for oneofs is
  // checked inside a nested record as well.
  n.child.emplace().set_leaf(0);
  EXPECT_EQ(decode_ok<Node>(enc(n)), n);
}

}  // namespace
