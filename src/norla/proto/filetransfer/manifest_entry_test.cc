/*
 * Pins the wire form of file entries, the rules for accepting them, the size limit of one control
 * message and the turning of a refusal into a status. Entries come from a short builder and are
 * either appended to one growing buffer or handed to a check that remembers what it has accepted.
 * That memory makes the order of accept calls matter: an earlier entry decides whether a later
 * parent or id is valid.
 */
#include "norla/proto/filetransfer/manifest_entry.h"

#include <gtest/gtest.h>

#include "norla/proto/filetransfer/transfer_status.h"

namespace norla::proto::filetransfer {
namespace {

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

// The type is a plain int so that a case can pass numbers such as 7 or -1; the cast carries them
// into the entry unchanged.
pb::FileEntry entry(std::string id, std::string parent, std::string name, int type,
                    std::uint64_t size = 0) {
  pb::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  e.name = std::move(name);
  e.type = static_cast<pb::FileEntryType>(type);
  e.size_bytes = size;
  return e;
}

TEST(ManifestStream, EntriesAreLengthPrefixedAndConcatenated) {
  auto file = entry("1", "", "a.txt", 1, 3);
  file.mime_type = "text/plain";
  base::BytesMut out;
  append_manifest_entry(out, file);
  // The leading 1a is the length, 26 = 3 (id) + 7 (name) + 2 (type) + 2 (size) + 12 (mime type).
  // The empty parent takes no bytes.
  EXPECT_EQ(to_hex(out.span()), "1a0a01311a05612e74787420012803320a746578742f706c61696e");
  append_manifest_entry(out, pb::FileEntry{});  // an empty entry is a zero length
  append_manifest_entry(out, entry("2", "", "d", 2));
  EXPECT_EQ(to_hex(out.span()),
            "1a0a01311a05612e74787420012803320a746578742f706c61696e" "00" "080a01321a01642002");
}

TEST(ManifestEntryName, FollowsTheNameRules) {
  // The name with a zero byte needs its explicit length of 3; built from the bare literal it would
  // end at "a" and be valid.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"\xe7\x9a\x84.txt", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(entry_name_valid(name), valid) << name;
}

// Type 7 with an empty id expects the type text, so the type is judged before the id. Types 0 and
// 3 get the general text instead.
TEST(ManifestEntryCheck, RefusesBadEntriesWithTheirTexts) {
  struct Case {
    const char* what;
    pb::FileEntry entry;
    std::string_view error;  // empty: accepted
  };
  // Each case runs after a directory "d" and a file "f" were accepted.
  const Case cases[] = {
      {"file at the top", entry("x", "", "x", 1, 9), ""},
      {"file in a directory", entry("x", "d", "x", 1), ""},
      {"type 7", entry("x", "", "x", 7), kEntryTypeInvalidText},
      {"negative type", entry("x", "", "x", -1), kEntryTypeInvalidText},
      {"type 7 with an empty id", entry("", "", "x", 7), kEntryTypeInvalidText},
      {"unspecified type", entry("x", "", "x", 0), kEntryInvalidText},
      {"unsupported type", entry("x", "", "x", 3), kEntryInvalidText},
      {"empty id", entry("", "", "x", 1), kEntryInvalidText},
      {"repeated id", entry("f", "", "x", 1), kEntryInvalidText},
      {"parent not seen", entry("x", "later", "x", 1), kEntryInvalidText},
      {"parent is a file", entry("x", "f", "x", 1), kEntryInvalidText},
      {"sized directory", entry("x", "", "x", 2, 1), kEntryInvalidText},
      {"bad name", entry("x", "", "..", 1), kEntryInvalidText},
  };
  for (const auto& c : cases) {
    // A fresh check for each case keeps "x", accepted by the first one, from being a repeated id
    // in the next.
    ManifestEntryCheck check;
    ASSERT_TRUE(check.accept(entry("d", "", "d", 2)).has_value());
    ASSERT_TRUE(check.accept(entry("f", "d", "f", 1, 5)).has_value());
    const auto r = check.accept(c.entry);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      // Must stop here on failure, since the next line reads the error of a result that would hold
      // none.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
}

TEST(ManifestEntryCheck, RefusedEntryIsNotRemembered) {
  ManifestEntryCheck check;
  ASSERT_FALSE(check.accept(entry("d", "", "d", 2, 4)).has_value());
  // "d" was refused, so it neither counts as a parent nor as a used id.
  EXPECT_FALSE(check.accept(entry("x", "d", "x", 1)).has_value());
  EXPECT_TRUE(check.accept(entry("d", "", "d", 2)).has_value());
}

TEST(ControlPart, FitsUpToTheLimit) {
  pb::FileTransferMessage msg;
  // Key 0x22, a 3-byte length, then key 0x0a, a 3-byte length and the id.
  msg.set_cancel().transfer_id = std::string(kMaxPartBytes - 8, 't');
  EXPECT_EQ(msg.encoded_len(), kMaxPartBytes);
  EXPECT_TRUE(fits_one_part(msg));
  // One byte more gives kMaxPartBytes + 1, so the limit itself still fits.
  msg.cancel()->transfer_id.push_back('t');
  EXPECT_FALSE(fits_one_part(msg));
}

TEST(TransferRefusal, BecomesStatus) {
  const auto s = to_status(kFileNotOffered);
  EXPECT_EQ(s.code, 5);
  EXPECT_EQ(s.message, "the file was not offered or not confirmed");
  EXPECT_TRUE(s.details.empty());
}

}  // namespace
}  // namespace norla::proto::filetransfer
