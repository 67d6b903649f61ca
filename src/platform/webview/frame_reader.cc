/*
 * Cuts a byte stream at each NUL and carries the unfinished tail in partial_ to the next call.
 */
#include "platform/webview/frame_reader.h"

namespace platform::webview {

base::Result<std::vector<std::string>, std::string> FrameReader::feed(std::string_view bytes) {
  if (failed_) return base::make_unexpected(std::string("The browser pipe failed."));
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    const auto take = nul == std::string_view::npos ? bytes.size() : nul;
    // Checked before copying and without counting the NUL: at a bound of 8, eight held bytes pass
    // and a ninth fails. Messages already in out are lost with the error.
    if (partial_.size() + take > max_message_) {
      failed_ = true;
      partial_.clear();
      return base::make_unexpected(std::string("A browser message exceeds the size limit."));
    }
    partial_.append(bytes.substr(0, take));
    if (nul == std::string_view::npos) break;
    out.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace platform::webview
