// Feeds arbitrary frames to the readers of the clipboard, drag and data
// channels: each input is a run of frames, each a length byte and that many
// bytes. The first byte picks the channel.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/clipboard/clipboard_rules.h"
#include "desktop/session/data/drag/drag_channel.h"

namespace {

using namespace desktop::session::data;

// The length byte is capped to the bytes that are left, so a cut-off tail still makes one last,
// shorter frame. With the input 5, 1, 2 the size is 3, n is min(5, 2) = 2, and the step of 3
// empties the input. A zero length byte gives an empty frame, and the step of n + 1 still moves
// on, so the loop always ends.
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
    // Each started offer is taken at once with its own sequence and lease, so later frames run
    // against whatever state that call leaves behind.
    for (auto& action : rules.on_server_message(*message)) {
      if (auto* start = std::get_if<StartSessionOffer>(&action)) {
        (void)rules.takes_session_offer(start->list.sequence, start->lease);
      }
    }
    // Local copies are mixed in between server messages, chosen by frame size: 7 bytes publish
    // text alone, 14 bytes publish text and a file path. Frames that do not decode never get here.
    if (frame.size() % 7 == 0) {
      std::vector<std::string> files;
      if (frame.size() % 2 == 0) files.push_back("/copied");
      (void)rules.publish(LocalClipboard{{"text/plain"}, nullptr, std::move(files)});
    }
  });
  (void)rules.on_ended();
}

void feed_drag(const std::uint8_t* data, std::size_t size) {
  DragContext context{std::make_shared<DragState>(), nullptr, false, [](RemoteDragAnswer) {}, FormatBudget()};
  // Source ids 0 to 3 are known from the start, so a message with a small id can match a request
  // while larger ids stay unknown.
  for (std::uint64_t id = 0; id < 4; ++id) context.state->source_requests.insert(id);
  auto status = std::make_shared<RemoteSourceStatus>(nullptr);
  for_each_frame(data, size, [&](const base::Bytes& frame) {
    auto message = dtv1::DragServerMessage::decode(frame);
    if (!message) return;
    handle_drag_server_message(context, *message);
    std::lock_guard lock(context.state->mu);
    // Drags still without a status get the shared one after each message, so later messages also
    // meet drags that have it set.
    for (auto& [id, drag] : context.state->remote_drags) {
      if (!drag.status) drag.status = status;
    }
  });
  end_all_drags(*context.state);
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
      // The check needs a declared length, so answers ahead of the first length are dropped. The
      // length answer itself only builds the check and is not passed to next().
      if (const auto* length = answer->length()) check.emplace(*length);
      return;
    }
    auto step = check->next(*answer, written);
    if (auto* write = std::get_if<FormatAnswerCheck::Write>(&step)) {
      // The running total goes into the following next() call: pieces of 10 and 5 bytes make it
      // see 0, then 10, then 15.
      written += write->chunk->size();
    } else {
      // The first step that is not a write ends the stream, and the remaining frames are skipped
      // undecoded.
      over = true;
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The channel byte is not part of the frames: a first byte of 4 gives 4 % 3 = 1, so the rest
  // goes to feed_data.
  switch (data[0] % 3) {
    case 0:
      feed_clipboard(data + 1, size - 1);
      break;
    case 1:
      feed_data(data + 1, size - 1);
      break;
    default:
      feed_drag(data + 1, size - 1);
  }
  return 0;
}
