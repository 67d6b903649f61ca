// A remote notification's body as the desktop is shown it. Cleaning never
// makes a text longer (every reference is at least as long as what it
// decodes to) and keeps a well-formed UTF-8 text well-formed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/notification_files.h"
#include "base/utf8.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = app::shell::clean_notification_body(body);
  if (base::is_utf8(body)) require(base::is_utf8(cleaned));
  require(cleaned.size() <= body.size());
  const std::string decoded_only = app::shell::decode_character_references(body);
  require(decoded_only.size() <= body.size());
  return 0;
}
