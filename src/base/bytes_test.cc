/*
 * Checks the two buffer types by content and by address. Comparing data() pointers is what proves
 * that moving, slicing, copying and freezing share storage, since equal content alone would also
 * pass after a copy.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Bytes, FromVectorAndSlicesShareStorage) {
  std::vector<std::uint8_t> v(1000, 7);
  // Taken before the move, after which v no longer owns the storage.
  const std::uint8_t* original = v.data();
  Bytes b = Bytes::from_vector(std::move(v));
  EXPECT_EQ(b.data(), original);
  Bytes s = b.slice(10, 20);
  EXPECT_EQ(s.data(), original + 10);
  EXPECT_EQ(s.size(), 20u);
  Bytes copy = s;
  EXPECT_EQ(copy.data(), s.data());
  // The slice keeps the storage alive after the parent goes.
  b = Bytes();
  EXPECT_EQ(copy[0], 7);
}

TEST(Bytes, SlicesClampToTheBuffer) {
  Bytes b = Bytes::copy_from(std::string_view("abcdef"));
  struct Case {
    std::size_t offset, length;
    std::string_view want;
  };
  // Length 100 at offset 4 is cut to the 2 bytes left; offset 100 is first cut to 6, which leaves
  // nothing.
  for (auto c : {Case{0, 6, "abcdef"}, Case{2, 2, "cd"}, Case{4, 100, "ef"}, Case{6, 1, ""},
                 Case{100, 1, ""}}) {
    EXPECT_EQ(b.slice(c.offset, c.length).as_string_view(), c.want) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(b.slice_from(3).as_string_view(), "def");
}

TEST(Bytes, EqualityComparesContent) {
  EXPECT_EQ(Bytes::copy_from(std::string_view("ab")), Bytes::copy_from(std::string_view("xab")).slice_from(1));
  EXPECT_FALSE(Bytes::copy_from(std::string_view("ab")) == Bytes::copy_from(std::string_view("ac")));
  EXPECT_EQ(Bytes(), Bytes::copy_from(std::string_view("")));
}

TEST(BytesMut, FreezeKeepsTheBufferWithoutCopy) {
  BytesMut m(16);
  m.append(std::string_view("hello"));
  m.push_back('!');
  // The pointer is good only until the buffer next grows, so both bytes are written at once.
  std::uint8_t* at = m.extend(2);
  at[0] = 'x';
  at[1] = 'y';
  const std::uint8_t* data = m.data();
  Bytes b = std::move(m).freeze();
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.as_string_view(), "hello!xy");
}

}  // namespace
}  // namespace base
