// Any bytes from the browser's pipe end in messages or a failure: frames stay
// within the bound, every accepted event has object parameters, and a
// command made from any text carries no raw NUL that would split the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webview/devtools_client.h"
#include "platform/webview/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::webview::FrameReader reader(4096);
  // Two reads, split in the middle, as a pipe may deliver them.
  for (auto part : {bytes.substr(0, size / 2), bytes.substr(size / 2)}) {
    auto frames = reader.feed(part);
    if (!frames) return 0;
    for (const auto& frame : *frames) {
      if (frame.size() > 4096) std::abort();
      auto message = platform::webview::parse_devtools_message(frame);
      if (!message) continue;
      if (auto* event = std::get_if<platform::webview::DevToolsEvent>(&*message)) {
        if (!event->params.is_object()) std::abort();
      }
      auto command = platform::webview::encode_devtools_command(1, "Runtime.evaluate",
                                                                {{"expression", frame}}, frame);
      if (command.find('\0') != std::string::npos) std::abort();
    }
  }
  return 0;
}
