// The frame sequencing of a seamless session driven by arbitrary frame
// channel events in any order: FrameStart with references, draws, decoding
// results, FrameEnd, closed and cancelled frames, window records, time and
// presentation passes with their completion reports. Nothing may crash or
// trip a sanitizer, and after every step:
//   - completed_through never goes back, and every completed id listed
//     above it is larger than it;
//   - no more frames are in progress than the table keeps;
//   - a presentation hands frames over in ascending id order, each of them
//     complete from then on and gone from the frames in progress;
//   - a completion report says what the table says, and never less than the
//     report before it.
//
// Input: records of an operation byte and up to four argument bytes.

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/session/frames/frame_table.h"

using namespace desktop::session;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

decoded::Fill fill() { return decoded::Fill{.x = 0, .y = 0, .width = 1, .height = 1, .pixel = {1, 2, 3, 4}}; }

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

bool completed(const FrameTable& table, std::uint64_t id) {
  return id <= table.completed_through() || table.ended().contains(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  FrameTable table;
  WindowSizes sizes;
  Instant now{};
  std::uint64_t through = 0;
  std::uint64_t reported_through = 0;
  // Frame ids from a small range meet each other; a high byte adds a far one.
  auto frame_id = [&](std::uint8_t b) -> std::uint64_t { return b & 0x80 ? 1000 + (b & 0x7f) : b % 40; };
  auto window_id = [](std::uint8_t b) -> std::uint64_t { return b % 9; };

  while (!in.done()) {
    const std::uint8_t op = in.next() % 11;
    const std::uint64_t frame = frame_id(in.next());
    switch (op) {
      case 0: {  // FrameStart with up to four references
        std::vector<FrameTable::FrameReference> refs(in.next() % 5);
        for (auto& r : refs) {
          const std::uint8_t b = in.next();
          r = {window_id(b), frame_id(in.next()), static_cast<std::uint64_t>(b >> 4)};
        }
        const bool began = table.begin_frame(frame, refs);
        if (completed(table, frame)) require(!began);
        break;
      }
      case 1: {  // a draw is admitted and decoded (or fails to decode)
        const std::uint8_t b = in.next();
        auto slot = table.reserve_draw(frame, window_id(b), (b & 0x10) != 0);
        if (!slot) {
          table.fail_frame(frame);
        } else if (b & 0x20) {
          table.fail_frame(frame);
        } else {
          table.add_draw(frame, *slot, fill());
        }
        break;
      }
      case 2:
        table.end_frame(frame, in.next() % 6, now);
        break;
      case 3:
        table.close_frame(frame, (in.next() & 1) != 0);
        break;
      case 4:
        table.remove_frame(frame);
        break;
      case 5: {
        const std::uint8_t b = in.next();
        (void)sizes.record(window_id(b), b >> 4, 1 + (in.next() % 8), 1 + (in.next() % 8));
        break;
      }
      case 6:
        sizes.destroy(window_id(in.next()));
        table.forget_window(window_id(in.next()));
        break;
      case 7:
        now += std::chrono::milliseconds(in.next()) * 10;
        break;
      case 8: {
        Presentation p = table.present_frames(now, sizes);
        for (std::size_t i = 0; i < p.frames.size(); ++i) {
          if (i > 0) require(p.frames[i - 1].frame_id < p.frames[i].frame_id);
          require(completed(table, p.frames[i].frame_id));
          require(table.frame(p.frames[i].frame_id) == nullptr);
        }
        break;
      }
      case 9: {
        if (auto report = table.take_completion()) {
          require(report->completed_through == table.completed_through());
          require(report->completed_through >= reported_through);
          reported_through = report->completed_through;
          for (std::size_t i = 0; i < report->completed_ids.size(); ++i) {
            require(report->completed_ids[i] > report->completed_through);
            if (i > 0) require(report->completed_ids[i - 1] < report->completed_ids[i]);
          }
        }
        break;
      }
      default:
        if (auto deadline = table.next_deadline(); deadline && *deadline > now) now = *deadline;
        break;
    }
    require(table.completed_through() >= through);
    through = table.completed_through();
    for (std::uint64_t id : table.ended()) require(id > through);
    require(table.frames_in_progress() <= FrameTable::kMaxFramesInProgress);
  }
  return 0;
}
