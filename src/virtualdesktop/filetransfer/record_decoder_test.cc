/*
 * Runs hand-built records through both roads and through decode_record, with FileEntry::decode as
 * the reference for what is accepted and which values come out. Each case also states whether the
 * short road takes it, so a layout that slips from one road to the other fails the test even when
 * the fields still agree. The texts compared are views into the case's own bytes, which stay in
 * place for the whole loop.
 */
#include "virtualdesktop/filetransfer/record_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/filetransfer/testing/record_bytes.h"

namespace virtualdesktop::filetransfer {
namespace {

using namespace test_records;

// Both roads read every record as FileEntry::decode does: the same records
// refused, the same fields (a later occurrence winning), the same verdict on
// the name; records as FileEntry writes them take the short road.
TEST(RecordDecoder, BothRoadsReadRecordsAsTheGeneratedDecoder) {
  const Bytes canonical = encoded("12", "7", "file-12.txt", 1, 300, "text/plain");
  // Nine bytes of seven set bits and a last 0x01 for bit 63 make the largest 64-bit value. The
  // short road stops when its shift would reach 63, so only the general road reads it.
  const Bytes ten_byte_size = {0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  // `short_road` is what decode_written_record must return. False does not mean the record is
  // malformed, and true does not mean its name is valid.
  struct Case {
    const char* what;
    Bytes record;
    bool short_road;
  };
  // Many cases sit on either side of a limit of the short road. A 200-byte name has the length
  // bytes 0xc8 0x01, read as 0x48 + (1 << 7) = 200, while a length of 20000 needs a third byte and
  // is declined. A size of 1 << 62 ends in its ninth byte, at shift 56, the last one allowed. The
  // padded length 0x81 0x00 still reads as 1. Fields out of order or repeated are left unread, so
  // the cursor stops before the end and the record is declined.
  const std::vector<Case> cases = {
      {"as written", canonical, true},
      {"a directory at the top", encoded("1", "", "docs", 2), true},
      {"empty", {}, true},
      {"a name of 200 bytes", encoded("1", "", std::string(200, 'n'), 1), true},
      {"a name of 256 bytes", encoded("1", "", std::string(256, 'n'), 1), true},
      {"an id of 20000 bytes", encoded(std::string(20000, 'i'), "", "n", 1), false},
      {"a size of nine bytes", encoded("1", "", "n", 1, 1ull << 62), true},
      {"a size of ten bytes", field(0x0a, "1") + ten_byte_size, false},
      {"a size of eleven bytes", field(0x0a, "1") + Bytes{0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                          0x81, 0x00}, false},
      {"a negative type", encoded("1", "", "n", -1), false},
      {"a type of two bytes", field(0x0a, "1") + Bytes{0x20, 0x81, 0x00}, false},
      {"an empty parent written out", field(0x0a, "1") + field(0x12, "") + field(0x1a, "n"), true},
      {"name before id", field(0x1a, "n") + field(0x0a, "1"), false},
      {"the id twice", field(0x0a, "1") + field(0x1a, "n") + field(0x0a, "2"), false},
      {"the size twice", canonical + Bytes{0x28, 0x05}, false},
      {"an unknown varint", canonical + Bytes{0x38, 0x01}, false},
      {"an unknown fixed32 between fields", field(0x0a, "1") + Bytes{0x7d, 1, 2, 3, 4} + field(0x1a, "n"), false},
      {"an unknown group", canonical + Bytes{0x43, 0x48, 0x01, 0x44}, false},
      {"a length of two bytes for one byte", Bytes{0x0a, 0x81, 0x00, 'x'} + field(0x1a, "n"), true},
      {"a length of three bytes", Bytes{0x0a, 0x81, 0x80, 0x00, 'x'} + field(0x1a, "n"), false},
      {"an id running past the record", Bytes{0x0a, 0x05, '1', '2'}, false},
      {"a key alone at the end", field(0x0a, "1") + Bytes{0x1a}, false},
      {"a type key alone at the end", field(0x0a, "1") + Bytes{0x20}, false},
      {"a size running past the record", field(0x0a, "1") + Bytes{0x28, 0x80}, false},
      {"the id as a varint", Bytes{0x08, 0x01} + field(0x1a, "n"), false},
      {"a name that is not UTF-8", field(0x0a, "1") + field(0x1a, "a\xff"), false},
      {"an id that is not UTF-8", field(0x0a, "\xc0\xaf") + field(0x1a, "n"), false},
      {"a parent that is not UTF-8", field(0x0a, "1") + field(0x12, "\xed\xa0\x80") + field(0x1a, "n"), false},
      {"a media type that is not UTF-8", encoded("1", "", "n", 1, 0, "a\x80"), false},
      {"a name of two-byte characters", encoded("1", "", "\xc3\xa9t\xc3\xa9", 1), true},
      {"a parent of a three-byte character", encoded("1", "\xe2\x82\xac", "n", 1), true},
      {"a name with a slash", encoded("1", "", "a/b", 1), true},
      {"a name with a slash past its first word", encoded("1", "", "abcdefghij/", 1), true},
      {"a name with a NUL", encoded("1", "", std::string("ab\0cdefgh", 9), 1), true},
      {"a name of a NUL", encoded("1", "", std::string(1, '\0'), 1), true},
      {"dot", encoded("1", "", ".", 2), true},
      {"dot dot", encoded("1", "", "..", 2), true},
      {"a dot and a letter", encoded("1", "", ".a", 2), true},
      {"a letter and a dot", encoded("1", "", "a.", 2), true},
      {"three dots", encoded("1", "", "...", 2), true},
      {"no name", encoded("1", "", "", 1), true},
  };
  for (const auto& c : cases) {
    const auto expected = pb::FileEntry::decode(std::span<const std::uint8_t>(c.record));
    RecordFields written;
    const bool short_road = decode_written_record(c.record, written);
    EXPECT_EQ(short_road, c.short_road) << c.what;
    RecordFields any;
    // An assertion rather than an expectation, because the fields compared below mean something
    // only when the decode succeeded.
    ASSERT_EQ(decode_any_record(c.record, any), expected.has_value()) << c.what;
    RecordFields either;
    ASSERT_EQ(decode_record(c.record, either), expected.has_value()) << c.what;
    if (!expected) {
      // decode_record returns true as soon as the short road does, so a bad record accepted there
      // would never reach the general road to be refused.
      EXPECT_FALSE(short_road) << c.what;
      continue;
    }
    // A declined short road may leave `written` partly filled, so it is compared only when that
    // road returned true.
    for (const RecordFields* got : {&any, &either, short_road ? &written : nullptr}) {
      if (got == nullptr) continue;
      const EntryFields& f = got->fields;
      EXPECT_EQ(f.file_id, expected->file_id) << c.what;
      EXPECT_EQ(f.parent_id, expected->parent_id) << c.what;
      EXPECT_EQ(f.name, expected->name) << c.what;
      EXPECT_EQ(f.type, expected->type) << c.what;
      EXPECT_EQ(f.size_bytes, expected->size_bytes) << c.what;
      EXPECT_EQ(f.mime_type, expected->mime_type) << c.what;
      // The short road judges plain names by itself and calls entry_name_valid only for the
      // others, so this holds its own length and dot rules to the same verdict.
      EXPECT_EQ(got->name_valid, norla::proto::filetransfer::entry_name_valid(expected->name)) << c.what;
    }
  }
}

}  // namespace
}  // namespace virtualdesktop::filetransfer
