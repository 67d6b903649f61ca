// Feeds arbitrary frames to the readers of the clipboard and data channels:
// each input is a run of frames, each a length byte and that many bytes.
// The first byte picks the channel.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/clipboard/clipboard_rules.h"

namespace {

using namespace desktop::session::data;

template <typename F>
void for_each_frame(const std::uint8_t* data, std::size_t size, F f) {
  while (size > 0) {
    const std::size_t n = std::min<std::size_t>(data[0], size - 1);
    f(base::Bytes::copy_from(std::span<const std::uint8_t>(data + 1, n)));
    data += n + 1;
    size -= n + 1;
  }
}

void feed_clipboard(const std::uint8_t* data, std::size_t size) {
  ClipboardRules rules(std::make_shared<ClipboardOfferSlot>(), false);
  for_each_frame(data, size, [&](const base::Bytes& frame) {
    auto message = dtv1::ClipboardServerMessage::decode(frame);
    if (!message) return;
    for (auto& action : rules.on_server_message(*message)) {
      if (auto* start = std::get_if<StartSessionOffer>(&action)) {
        (void)rules.takes_session_offer(start->list.sequence, start->lease);
      }
    }
    if (frame.size() % 7 == 0) (void)rules.publish(LocalClipboard{{"text/plain"}, nullptr, frame.size() % 2 == 0});
  });
  (void)rules.on_ended();
}

void feed_data(const std::uint8_t* data, std::size_t size) {
  std::optional<FormatAnswerCheck> check;
  std::uint64_t written = 0;
  bool over = false;
  for_each_frame(data, size, [&](const base::Bytes& frame) {
    if (over) return;
    auto answer = decode_answer(frame);
    if (!answer) return;
    if (!check) {
      if (const auto* length = answer->length()) check.emplace(*length);
      return;
    }
    auto step = check->next(*answer, written);
    if (auto* write = std::get_if<FormatAnswerCheck::Write>(&step)) {
      written += write->piece->size();
    } else {
      over = true;
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    feed_clipboard(data + 1, size - 1);
  } else {
    feed_data(data + 1, size - 1);
  }
  return 0;
}
