/*
 * Runs the conversions with real stores and leases and compares the stored bytes or the error. The
 * cases cover text validation, a character split between pieces, trimming after IEND, and
 * cancellation. The helpers turn strings into byte views and stores, and stores back into strings.
 */
#include "desktop/native/native_formats/conversions.h"

#include <gtest/gtest.h>

#include "desktop/native/native_formats/testing/png_fixtures.h"

namespace desktop::native::native_formats {
namespace {

using namespace std::string_literals;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string content(const Stored& s) {
  auto view = StoredFormat::map(s);
  EXPECT_TRUE(view.has_value());
  // The expectation above does not stop the test, so a failed mapping gives an empty string
  // instead of reading a missing view.
  return view ? std::string(reinterpret_cast<const char*>(view->bytes().data()), view->bytes().size()) : "";
}

Stored stored(std::string_view s) { return *StoredFormat::from_bytes(as_bytes(s)); }

const NativeFormat kText{"UTF8_STRING", "text/plain", Representation::text};
const NativeFormat kPng{"image/png", "image/png", Representation::png};
const NativeFormat kBytes{"text/html", "text/html", Representation::bytes};

TEST(Conversions, TextIsCheckedUtf8WithoutNulBothWays) {
  DataLease lease;
  struct Case {
    std::string native;
    std::optional<std::string> session;  // nothing: invalid data
  } cases[] = {
      {"Hi", "Hi"},
      {"Hi\0\0"s, "Hi"},  // a trailing terminator is dropped
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\0b"s, std::nullopt},
      {"\xc0\x80", std::nullopt},
      {"\xf5", std::nullopt},
      {"\xc3", std::nullopt},
      {"\xed\xa0\x80", std::nullopt},  // a surrogate
  };
  for (const auto& c : cases) {
    auto r = store_native_bytes(kText, as_bytes(c.native), lease);
    if (c.session) {
      ASSERT_TRUE(r.has_value()) << c.native;
      EXPECT_EQ(content(*r), *c.session);
    } else {
      ASSERT_FALSE(r.has_value()) << c.native;
      EXPECT_EQ(r.error(), NativeError::invalid_data);
    }
  }
  // Stored session text: valid text is served as it is, a NUL is refused.
  auto good = stored("caf\xc3\xa9");
  // Compares the shared pointers: valid text must come back as the very same store, not as an
  // equal copy.
  EXPECT_EQ(*native_form_of(kText, good, lease), good);
  EXPECT_EQ(native_form_of(kText, stored("a\0b"s), lease).error(), NativeError::invalid_data);
}

TEST(Conversions, TextCheckCarriesASequenceAcrossPieces) {
  DataLease lease;
  // A four-byte character straddles the first 64 KiB piece boundary.
  std::string text(kPieceBytes - 2, 'a');
  text += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(native_form_of(kText, stored(text), lease).has_value());
  // This index is the first byte of the second piece, the character's third. The carried half must
  // be rejected there.
  text[kPieceBytes] = 'x';  // breaks it after the boundary
  EXPECT_EQ(native_form_of(kText, stored(text), lease).error(), NativeError::invalid_data);
}

TEST(Conversions, PngIsCutAfterIend) {
  DataLease lease;
  auto png = testing::png_header_only(1, 1);
  std::string native(png.begin(), png.end());
  auto r = store_native_bytes(kPng, as_bytes(native + std::string(100, 'x')), lease);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(content(*r), native);
  // Truncated, an IEND with data, no signature.
  std::string iend_with_data = native;
  // The last chunk is 12 bytes long, so this is the low byte of its length. It now claims four
  // data bytes that would run past the end.
  iend_with_data[iend_with_data.size() - 9] = 4;
  // Dropping the first byte spoils the signature.
  for (const std::string& bad : {native.substr(0, native.size() - 3), iend_with_data, native.substr(1)}) {
    EXPECT_EQ(store_native_bytes(kPng, as_bytes(bad), lease).error(), NativeError::invalid_data);
  }
}

TEST(Conversions, AnEndedLeaseCancelsBeforeAnything) {
  DataLease lease;
  // The input itself is valid, so `cancelled` can only come from the lease.
  lease.cancel();
  EXPECT_EQ(store_native_bytes(kBytes, as_bytes("x"), lease).error(), NativeError::cancelled);
  EXPECT_EQ(native_form_of(kBytes, stored("x"), lease).error(), NativeError::cancelled);
  DataLease active;
  // With an active lease, empty input succeeds and gives an empty store.
  EXPECT_EQ(content(*store_native_bytes(kBytes, {}, active)), "");
}

}  // namespace
}  // namespace desktop::native::native_formats
