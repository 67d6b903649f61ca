/*
 * Checks the clipboard rules both on the structs and on encoded bytes, so a change of field
 * numbers or of default handling shows up here too.
 */
#include "norla/proto/datatransfer/clipboard_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace norla::proto::datatransfer {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Copies into a vector, which compares with == and which gtest can print.
Bytes bytes_of(const base::Bytes& b) { return {b.begin(), b.end()}; }

TEST(ClipboardHelpersTest, AccessNeedsTheClipboardSelection) {
  using S = v1::ClipboardSelection;
  struct Case {
    v1::ClipboardStatus status;
    ClipboardAccess access;
  };
  // The first two rows set both flags without the Clipboard selection and must still give no
  // access; the last two show that read and write are carried over separately.
  const Case cases[] = {
      {{.read_allowed = true, .write_allowed = true, .selections = {S::Primary}}, {false, false}},
      {{.read_allowed = true, .write_allowed = true, .selections = {}}, {false, false}},
      {{.read_allowed = true, .write_allowed = false, .selections = {S::Primary, S::Clipboard}},
       {true, false}},
      {{.read_allowed = false, .write_allowed = true, .selections = {S::Clipboard}}, {false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_access(c.status), c.access) << c.status.debug_text();
}

TEST(ClipboardHelpersTest, EveryListIsAnsweredButOnlyClipboardListsAreTaken) {
  ClipboardAccess can_read{true, true};
  v1::ClipboardFormatList empty;
  // 0x12 is field 2 with wire type 2, and the length is 0 because selection and sequence hold
  // their defaults and are left out.
  EXPECT_EQ(bytes_of(answer_for(empty).encode()), (Bytes{0x12, 0x00}));
  EXPECT_FALSE(takes_list(empty, can_read));

  v1::ClipboardFormatList primary{.selection = v1::ClipboardSelection::Primary, .sequence = 7};
  // After the tag and length 4 come 08 02, field 1 with the value of Primary, and 10 07, field 2
  // with sequence 7.
  EXPECT_EQ(bytes_of(answer_for(primary).encode()), (Bytes{0x12, 0x04, 0x08, 0x02, 0x10, 0x07}));
  EXPECT_FALSE(takes_list(primary, can_read));

  v1::ClipboardFormatList clip{.selection = v1::ClipboardSelection::Clipboard, .sequence = 1};
  EXPECT_TRUE(takes_list(clip, can_read));
  // Write access alone does not let an agent's list in.
  EXPECT_FALSE(takes_list(clip, ClipboardAccess{false, true}));
  // A selection number with no name can arrive from the wire; it is not Clipboard, so it is
  // refused.
  v1::ClipboardFormatList odd{.selection = static_cast<v1::ClipboardSelection>(5), .sequence = 1};
  EXPECT_FALSE(takes_list(odd, can_read));
}

TEST(ClipboardHelpersTest, ClientListsAreNumberedAndKeepEmptyNames) {
  ClipboardListNumbers numbers;
  v1::ClipboardFormatList list;
  list.mime_types = {"text/plain", ""};
  auto first = client_format_list(numbers, list);
  // Numbering starts at 1, since the counter is raised before it is returned.
  EXPECT_EQ(first.format_list()->sequence, 1u);
  Bytes body = bytes_of(first.encode());
  // ASSERT stops the test here, as stepping two back from the end of a shorter vector would be
  // undefined.
  ASSERT_GE(body.size(), 2u);
  // 0x1a 0x00 is field 3 with length 0: the empty name stays as an element of its own instead of
  // being dropped.
  EXPECT_EQ((Bytes(body.end() - 2, body.end())), (Bytes{0x1a, 0x00}));
  EXPECT_EQ(client_format_list(numbers, list).format_list()->sequence, 2u);
  EXPECT_EQ(numbers.latest(), 2u);
}

}  // namespace
}  // namespace norla::proto::datatransfer
