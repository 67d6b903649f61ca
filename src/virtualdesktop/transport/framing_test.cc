#include "virtualdesktop/transport/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace virtualdesktop::transport {
namespace {

// A message whose encoding is a given run of bytes.
struct RawMessage {
  std::vector<std::uint8_t> bytes;
  std::size_t encoded_len() const { return bytes.size(); }
  void encode(base::BytesMut& out) const { out.append(bytes); }
};

std::vector<std::uint8_t> frame_of(std::size_t length, std::uint8_t fill) {
  RawMessage m{std::vector<std::uint8_t>(length, fill)};
  return encode_frame(m, 1 << 20)->to_vector();
}

base::Bytes bytes(std::vector<std::uint8_t> v) { return base::Bytes::from_vector(std::move(v)); }

std::vector<base::Bytes> drain(FrameReader& r) {
  std::vector<base::Bytes> out;
  for (;;) {
    auto f = r.next_frame();
    EXPECT_TRUE(f.has_value());
    if (!f || !*f) return out;
    out.push_back(**f);
  }
}

TEST(Framing, FramedLengthCountsThePrefix) {
  struct Case {
    std::uint64_t length, framed;
  } cases[] = {{0, 1}, {127, 128}, {128, 130}, {200, 202}, {16383, 16385}, {16384, 16387}, {1 << 20, (1 << 20) + 3}};
  for (auto c : cases) EXPECT_EQ(framed_length(c.length), c.framed) << c.length;
}

TEST(Framing, EncodeFrameChecksTheMaximumOnTheMessageLength) {
  EXPECT_EQ(encode_frame(RawMessage{}, 0)->to_vector(), std::vector<std::uint8_t>{0x00});
  auto at_max = encode_frame(RawMessage{std::vector<std::uint8_t>(300, 7)}, 300);
  ASSERT_TRUE(at_max);
  EXPECT_EQ(at_max->size(), 302u);
  EXPECT_EQ((*at_max)[0], 0xAC);
  EXPECT_EQ((*at_max)[1], 0x02);
  auto over = encode_frame(RawMessage{std::vector<std::uint8_t>(301, 7)}, 300);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (FramingError{FramingError::Kind::too_big, 301, 300}));
}

TEST(Framing, ReadVarintRefusesAnEleventhBitGroup) {
  std::vector<std::uint8_t> ten(9, 0xFF);
  ten.push_back(0x01);
  EXPECT_EQ(read_varint(ten).status, VarintRead::Status::ok);
  ten.back() = 0x02;
  EXPECT_EQ(read_varint(ten).status, VarintRead::Status::invalid);
  EXPECT_EQ(read_varint(std::vector<std::uint8_t>{0x80, 0x80}).status, VarintRead::Status::incomplete);
}

TEST(FrameReader, ReassemblesAFrameDeliveredOneBytePerChunk) {
  auto frame = frame_of(300, 0x5A);  // two-byte prefix, split across chunks
  FrameReader r(1 << 20);
  std::vector<base::Bytes> got;
  for (std::uint8_t b : frame) {
    ASSERT_TRUE(r.read_frame(bytes({b})));
    for (auto& f : drain(r)) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].to_vector(), std::vector<std::uint8_t>(300, 0x5A));
  EXPECT_TRUE(r.empty());
}

TEST(FrameReader, OneChunkWithAnEndTwoFramesAndAStart) {
  auto a = frame_of(40, 1), b = frame_of(0, 0), c = frame_of(5, 3), d = frame_of(20, 4);
  FrameReader r(1 << 20);
  ASSERT_TRUE(r.read_frame(bytes({a.begin(), a.begin() + 10})));
  EXPECT_TRUE(drain(r).empty());
  std::vector<std::uint8_t> chunk(a.begin() + 10, a.end());
  chunk.insert(chunk.end(), b.begin(), b.end());
  chunk.insert(chunk.end(), c.begin(), c.end());
  chunk.insert(chunk.end(), d.begin(), d.begin() + 4);
  ASSERT_TRUE(r.read_frame(bytes(chunk)));
  auto got = drain(r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 40u);
  EXPECT_TRUE(got[1].empty());  // an empty frame in the middle of a chunk
  EXPECT_EQ(got[2].to_vector(), std::vector<std::uint8_t>(5, 3));
  EXPECT_TRUE(r.has_partial_frame());
}

TEST(FrameReader, RefusesAnOversizedPrefixBeforeItsBodyAndStaysUnchanged) {
  FrameReader r(300);
  ASSERT_TRUE(r.read_frame(bytes({0xAC})));  // first byte of 300
  ASSERT_TRUE(r.read_frame(bytes({0x02})));  // L = limit is accepted
  FrameReader s(299);
  ASSERT_TRUE(s.read_frame(bytes({0xAC})));
  auto refused = s.read_frame(bytes({0x02}));  // completes L = limit + 1
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (FramingError{FramingError::Kind::too_big, 300, 299}));
  EXPECT_EQ(s.buffered(), 1u);
  std::vector<std::uint8_t> bad(9, 0xFF);
  bad.push_back(0x02);
  FrameReader t(1 << 20);
  EXPECT_EQ(t.read_frame(bytes(bad)).error().kind, FramingError::Kind::invalid_length);
  EXPECT_TRUE(t.empty());
}

TEST(FrameReader, FramesInsideOneChunkAreSlicesOfIt) {
  auto a = frame_of(100, 9);
  auto b = frame_of(50, 8);
  std::vector<std::uint8_t> both(a);
  both.insert(both.end(), b.begin(), b.end());
  base::Bytes chunk = bytes(both);
  FrameReader r(1 << 20);
  ASSERT_TRUE(r.read_frame(chunk));
  auto got = drain(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data(), chunk.data() + 1);
  EXPECT_EQ(got[1].data(), chunk.data() + 102);
}

TEST(FrameReader, LargeFramesAcrossManyChunksKeepTheirBytesAndOrder) {
  // Three 1 MiB frames in 16,256-byte chunks: chunk boundaries fall anywhere.
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> body(1 << 20);
    std::iota(body.begin(), body.end(), static_cast<std::uint8_t>(i * 31));
    auto f = encode_frame(RawMessage{body}, 1 << 20)->to_vector();
    stream.insert(stream.end(), f.begin(), f.end());
  }
  FrameReader r(1 << 20);
  std::vector<base::Bytes> got;
  for (std::size_t at = 0; at < stream.size(); at += 16256) {
    std::size_t n = std::min<std::size_t>(16256, stream.size() - at);
    ASSERT_TRUE(r.read_frame(bytes({stream.begin() + at, stream.begin() + at + n})));
    for (auto& f : drain(r)) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> body(1 << 20);
    std::iota(body.begin(), body.end(), static_cast<std::uint8_t>(i * 31));
    EXPECT_EQ(got[i].to_vector(), body) << i;
  }
  EXPECT_TRUE(r.empty());
}

TEST(FrameReader, HoldsFramesNotTakenYetWhileMoreChunksArrive) {
  // Frames stay in the reader when the channel's queue is full; many small
  // chunks share storage and come out in order.
  FrameReader r(1 << 20);
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 5000; ++i) {
    auto f = frame_of(i % 7, static_cast<std::uint8_t>(i));
    // Split every frame in two chunks to keep a partial frame pending.
    std::size_t half = f.size() / 2;
    ASSERT_TRUE(r.read_frame(bytes({f.begin(), f.begin() + half})));
    ASSERT_TRUE(r.read_frame(bytes({f.begin() + half, f.end()})));
  }
  for (int i = 0; i < 5000; ++i) {
    auto f = r.next_frame();
    ASSERT_TRUE(f && *f) << i;
    ASSERT_EQ((*f)->size(), static_cast<std::size_t>(i % 7)) << i;
    if (i % 7) EXPECT_EQ((**f)[0], static_cast<std::uint8_t>(i)) << i;
  }
  EXPECT_TRUE(r.empty());
}

// Feeds `stream` in 16,256-byte chunks and takes the frames as they complete.
std::vector<base::Bytes> feed_in_chunks(FrameReader& r, const std::vector<std::uint8_t>& stream) {
  std::vector<base::Bytes> got;
  for (std::size_t at = 0; at < stream.size(); at += 16256) {
    const std::size_t n = std::min<std::size_t>(16256, stream.size() - at);
    EXPECT_TRUE(r.read_frame(bytes({stream.begin() + at, stream.begin() + at + n})));
    for (auto& f : drain(r)) got.push_back(f);
  }
  return got;
}

TEST(FrameReader, AFrameIsCopiedToTheSameOffsetInACacheLineAsItsChunks) {
  // A frame cut into chunks from one buffer, starting at every offset in a
  // cache line: the copy of it starts where its first byte sits in its line,
  // so every chunk's bytes line up with where they go.
  const std::vector<std::uint8_t> f = frame_of(100'000, 9);
  for (std::size_t offset = 0; offset < 64; offset += 5) {
    std::vector<std::uint8_t> padded(offset, 0);
    padded.insert(padded.end(), f.begin(), f.end());
    const base::Bytes source = bytes(padded).slice_from(offset);
    FrameReader r(1 << 20);
    std::vector<base::Bytes> got;
    for (std::size_t at = 0; at < source.size(); at += 16256) {
      ASSERT_TRUE(r.read_frame(source.slice(at, 16256))) << offset;
      for (auto& frame : drain(r)) got.push_back(frame);
    }
    ASSERT_EQ(got.size(), 1u) << offset;
    EXPECT_EQ(got[0].to_vector(), std::vector<std::uint8_t>(100'000, 9)) << offset;
    const auto prefix = static_cast<std::ptrdiff_t>(f.size() - 100'000);
    EXPECT_EQ((reinterpret_cast<std::uintptr_t>(got[0].data()) - reinterpret_cast<std::uintptr_t>(source.data() + prefix)) % 64,
              0u)
        << offset;
  }
}

TEST(FrameReader, ReusesTheStorageOfAFrameOnlyOnceItIsLetGo) {
  FrameReader r(1 << 20);
  auto first = feed_in_chunks(r, frame_of(600'000, 1));
  ASSERT_EQ(first.size(), 1u);
  const std::uint8_t* storage = first[0].data();
  // Held: the next frame must not be written over it.
  auto second = feed_in_chunks(r, frame_of(600'000, 2));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].data(), storage);
  EXPECT_EQ(first[0].to_vector(), std::vector<std::uint8_t>(600'000, 1));
  EXPECT_EQ(second[0].to_vector(), std::vector<std::uint8_t>(600'000, 2));
  // Let go (a copy of a view holds it as well): the next frame of a like
  // size lands in the same storage.
  base::Bytes copy = first[0];
  first.clear();
  auto third = feed_in_chunks(r, frame_of(600'000, 3));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0].data(), storage);
  EXPECT_EQ(copy.to_vector(), std::vector<std::uint8_t>(600'000, 1));
  copy = {};
  third.clear();
  auto fourth = feed_in_chunks(r, frame_of(500'000, 4));
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(fourth[0].data(), storage);
  EXPECT_EQ(fourth[0].to_vector(), std::vector<std::uint8_t>(500'000, 4));
  EXPECT_EQ(second[0].to_vector(), std::vector<std::uint8_t>(600'000, 2));
  // A small frame does not take a large spare.
  fourth.clear();
  auto small = feed_in_chunks(r, frame_of(20'000, 5));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_NE(small[0].data(), storage);
}

TEST(FrameReader, KeepsNoMoreThanAFewBuffersWhateverIsHeld) {
  FrameReader r(1 << 20);
  std::vector<base::Bytes> held;
  for (int i = 0; i < 8; ++i) {
    for (auto& f : feed_in_chunks(r, frame_of(1 << 19, static_cast<std::uint8_t>(i)))) held.push_back(f);
    EXPECT_LE(r.spare_capacity(), FrameReader::kMaxSpares * ((1 << 19) + 3)) << i;
  }
  ASSERT_EQ(held.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(held[i].to_vector(), std::vector<std::uint8_t>(1 << 19, static_cast<std::uint8_t>(i))) << i;
  }
  r.clear();
  EXPECT_EQ(r.spare_capacity(), 0u);
}

TEST(FrameReader, FramesOfMixedSizesComeOutWholeAsSoonAsTheyEndHoweverTheChunksFall) {
  // Frames from empty to several chunks long, with one- to three-byte
  // prefixes, cut at uneven points (a prefix split across chunks among them).
  // A case takes the frames after every `take_every` chunks, so that some
  // complete frames wait while more arrive; when it takes them, every frame
  // whose last byte has come is there.
  struct Case {
    std::size_t take_every;
    std::vector<std::size_t> cuts;  // chunk sizes, repeated over the stream
  };
  const std::vector<Case> cases = {
      {1, {16256}},
      {1, {1}},
      {1, {2, 16256, 3}},
      {3, {16256, 100, 40000}},
      {2, {127, 128, 129, 16383}},
      {5, {7, 70000, 1, 1, 300}},
      {1, {600}},
      {1, {250}},
  };
  // Small frames after larger ones, so that a frame known to be unfinished is
  // followed in the same storage by shorter ones.
  const std::vector<std::size_t> sizes = {0,   1,    126, 127, 128, 16250, 16256, 40000, 16383, 16384, 300000,
                                          2,   0,    1000, 10, 3,   5,     700,   20,    900,   4,     400,
                                          30,  1000, 6,    200, 8};
  std::vector<std::uint8_t> stream;
  std::vector<std::size_t> ends;  // where each frame ends in the stream
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> body(sizes[i]);
    std::iota(body.begin(), body.end(), static_cast<std::uint8_t>(i * 17));
    auto f = encode_frame(RawMessage{body}, 1 << 20)->to_vector();
    stream.insert(stream.end(), f.begin(), f.end());
    ends.push_back(stream.size());
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    FrameReader r(1 << 20);
    std::vector<base::Bytes> got;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t n = std::min(k.cuts[i % k.cuts.size()], stream.size() - at);
      ASSERT_TRUE(r.read_frame(bytes({stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(at + n)})))
          << c;
      at += n;
      if (i % k.take_every != 0) continue;
      for (auto& f : drain(r)) got.push_back(f);
      const auto ended = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
      ASSERT_EQ(got.size(), ended) << c << " at " << at;
    }
    for (auto& f : drain(r)) got.push_back(f);
    ASSERT_EQ(got.size(), sizes.size()) << c;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::vector<std::uint8_t> body(sizes[i]);
      std::iota(body.begin(), body.end(), static_cast<std::uint8_t>(i * 17));
      EXPECT_EQ(got[i].to_vector(), body) << c << " " << i;
    }
    EXPECT_TRUE(r.empty()) << c;
    EXPECT_FALSE(r.has_partial_frame()) << c;
  }
}

}  // namespace
}  // namespace virtualdesktop::transport
