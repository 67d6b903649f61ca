/*
 * Runs the fixed answer parts, the reading of a request and the answer reader through good and
 * broken input. Small builders make single parts, and each reader test feeds them in order to a
 * fresh DataAnswerReader. A fed part gives an error, an empty optional while more parts are due,
 * or the finished value. The digests below belong to the exact bytes fed before the end part, so
 * the data and the digest have to be changed together.
 */
#include "norla/proto/datatransfer/data_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace norla::proto::datatransfer {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Copies into a vector, so the encoded bytes can be compared with a literal list.
Bytes bytes_of(const base::Bytes& b) { return {b.begin(), b.end()}; }

const Bytes kSha256Empty = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                            0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                            0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
const Bytes kSha256Abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                          0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                          0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

v1::DataResponse length_part(std::uint64_t n) {
  v1::DataResponse p;
  p.set_length(n);
  return p;
}
v1::DataResponse data_part(std::string_view s) {
  v1::DataResponse p;
  p.set_data(base::Bytes::copy_from(s));
  return p;
}
// Takes a copy of the digest, which leaves the shared constants usable for later parts.
v1::DataResponse end_part(const Bytes& digest) {
  v1::DataResponse p;
  p.set_end(v1::DataEnd{.sha256 = base::Bytes::from_vector(Bytes(digest))});
  return p;
}

TEST(DataHelpersTest, AnswerPartsAndTheirTexts) {
  // 0x30 is field 6 with a varint value (6 * 8 + 0), and 0x01 is true.
  EXPECT_EQ(bytes_of(pending_part().encode()), (Bytes{0x30, 0x01}));
  struct Case {
    v1::DataResponse part;
    std::int32_t code;
    std::string text;
  };
  // The numbers are google.rpc.Code values: 13 is INTERNAL, 5 NOT_FOUND and 3 INVALID_ARGUMENT.
  const Case cases[] = {
      {format_unreadable_error(), 13, "the format could not be read"},
      {no_files_error(), 5, "no copied files were offered"},
      {formats_only_error(), 3, "only formats are read here"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.part.error(), nullptr);
    EXPECT_EQ(c.part.error()->code, c.code);
    EXPECT_EQ(c.part.error()->message, c.text);
  }
}

TEST(DataHelpersTest, RequestedRead) {
  v1::DataRequest format;
  format.set_mime_type("text/plain");
  auto r = requested_read(format);
  ASSERT_TRUE(r && std::holds_alternative<ReadFormat>(*r));
  EXPECT_EQ(std::get<ReadFormat>(*r).mime_type, "text/plain");

  v1::DataRequest files;
  files.set_files(true);
  r = requested_read(files);
  EXPECT_TRUE(r && std::holds_alternative<ReadFiles>(*r));

  // A false member is still set and still encoded (0x20 is field 4 as a varint, 0x00 its value),
  // yet it asks for no read, just like an empty request.
  files.set_files(false);
  EXPECT_EQ(bytes_of(files.encode()), (Bytes{0x20, 0x00}));
  EXPECT_FALSE(requested_read(files));
  EXPECT_FALSE(requested_read(v1::DataRequest{}));
}

TEST(DataHelpersTest, FormatAnswerIsCheckedAndCollected) {
  DataAnswerReader reader(DataAnswerReader::Kind::format, 1024);
  // The wait limit applies before the first part, is lifted by a pending part and returns once the
  // length has come.
  EXPECT_EQ(reader.next_wait(), kDataPartWait);
  ASSERT_TRUE(reader.feed(pending_part()).value() == std::nullopt);
  EXPECT_EQ(reader.next_wait(), std::nullopt);  // no limit after pending
  ASSERT_TRUE(reader.feed(length_part(3)).has_value());
  EXPECT_EQ(reader.next_wait(), kDataPartWait);
  // The three announced bytes may come in pieces: "ab" and "c" make 3, and the digest is that of
  // the joined "abc".
  ASSERT_TRUE(reader.feed(data_part("ab")).has_value());
  ASSERT_TRUE(reader.feed(data_part("c")).has_value());
  auto done = reader.feed(end_part(kSha256Abc));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(bytes_of(std::get<base::Bytes>(**done)), (Bytes{'a', 'b', 'c'}));

  DataAnswerReader empty(DataAnswerReader::Kind::format, 1024);
  // With length 0 no data part is needed, but the end part still carries a digest, here that of no
  // bytes.
  ASSERT_TRUE(empty.feed(length_part(0)).has_value());
  auto none = empty.feed(end_part(kSha256Empty));
  ASSERT_TRUE(none.has_value() && none->has_value());
  EXPECT_EQ(std::get<base::Bytes>(**none).size(), 0u);
}

TEST(DataHelpersTest, BrokenFormatAnswersFail) {
  using Parts = std::vector<v1::DataResponse>;
  v1::DataResponse unset;
  // Each list has to fail at one of its parts under the 1024-byte bound. The last one announces
  // its length twice.
  const Parts cases[] = {
      {data_part("abc")},                                       // no length first
      {unset},                                                  // a part without a member
      {pending_part(), pending_part()},                         // one pending only
      {length_part(2), data_part("abc")},                       // beyond the length
      {length_part(3), data_part("ab"), end_part(kSha256Abc)},  // short
      {length_part(3), data_part("abd"), end_part(kSha256Abc)},  // wrong digest
      {length_part(0), end_part({})},                           // digest missing
      {length_part(5000)},                                      // above the bound
      {length_part(3), length_part(3)},
  };
  for (const auto& parts : cases) {
    DataAnswerReader reader(DataAnswerReader::Kind::format, 1024);
    bool failed = false;
    for (const auto& p : parts) {
      auto r = reader.feed(p);
      // Until the failure a part may only be taken without a result; a finished value here would
      // mean that a broken answer got through.
      ASSERT_TRUE(!r.has_value() || !r->has_value());
      if (!r) {
        failed = true;
        EXPECT_FALSE(r.error().text.empty());
        break;
      }
    }
    // A list that was accepted to its end fails here, and its last part is printed to tell which
    // case it was.
    EXPECT_TRUE(failed) << parts.back().debug_text();
  }
}

TEST(DataHelpersTest, FilesAnswerAndErrors) {
  // The size bound of 0 does not stop a files answer: one file offer completes it without a length
  // or an end part.
  DataAnswerReader reader(DataAnswerReader::Kind::files, 0);
  v1::DataResponse offer;
  offer.set_file_offer(FileTransferOffer{.transfer_id = "t", .entry_count = 2});
  auto r = reader.feed(offer);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(std::get<FileTransferOffer>(**r).transfer_id, "t");

  DataAnswerReader wrong(DataAnswerReader::Kind::files, 0);
  // A length belongs to a format answer, so a files reader refuses even a length of 0.
  EXPECT_FALSE(wrong.feed(length_part(0)).has_value());

  DataAnswerReader refused(DataAnswerReader::Kind::format, 10);
  ASSERT_TRUE(refused.feed(length_part(5)).has_value());
  // An error part ends the read even after the length was accepted, and its status reaches the
  // caller inside the reader's error.
  auto err = refused.feed(format_unreadable_error());
  ASSERT_FALSE(err.has_value());
  ASSERT_TRUE(err.error().status.has_value());
  EXPECT_EQ(err.error().status->code, 13);
}

}  // namespace
}  // namespace norla::proto::datatransfer
