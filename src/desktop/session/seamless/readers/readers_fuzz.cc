// Every reader's decode path, its image pass and the frame reader's decode
// with arbitrary bytes: each must give an event or a failure text, never crash.

#include <cstddef>
#include <cstdint>

#include "desktop/session/seamless/readers/readers.h"

namespace ds = desktop::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = base::Bytes::copy_from(std::span<const std::uint8_t>(data, size));
  for (auto kind : {ds::ReaderKind::session, ds::ReaderKind::display, ds::ReaderKind::cursor, ds::ReaderKind::window,
                    ds::ReaderKind::draw, ds::ReaderKind::input, ds::ReaderKind::application,
                    ds::ReaderKind::notification, ds::ReaderKind::privilege}) {
    auto event = ds::decode_reader_message(kind, body);
    if (!event) continue;
    if (auto pass = ds::make_image_pass(kind)) {
      pass(*event);
      pass(*event);  // the second time from the cache
    }
  }
  (void)::marquen::norla::virtualdesktop::draw::v1::FrameMessage::decode(body);
  return 0;
}
