#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/page_window.h"

// The host side of one page: the application calls the page by running
// "window.marquen.<function>(<json>)" in it. Until the page has posted
// "ready" its functions do not exist, so calls are held in order and only
// the newest state is kept; after "ready" the calls go first, then the state
// once. A state equal to the one last sent is not sent again.
namespace platform::webview {

// A page message is outside input: a longer one is dropped unread.
inline constexpr std::size_t kMaxPageMessage = 64 * 1024;

class PageChannel {
 public:
  // Runs a script in the page.
  using Evaluate = std::function<void(std::string script)>;

  explicit PageChannel(Evaluate evaluate) : evaluate_(std::move(evaluate)) {}

  // Calls `window.marquen.<function>(<argument>)`; `function` is one of the
  // program's own names, never outside text.
  void call(std::string_view function, const nlohmann::json& argument);
  // Shows a state through `show`, skipped when unchanged.
  void show(const nlohmann::json& state);
  // Calls `icons` with the data URLs of the icons not sent yet, by name; an
  // icon once sent is not sent again, even with other bytes.
  void push_icons(const std::vector<PageIcon>& icons);

  // The page said "ready" (however the message reached us): releases what
  // was held, once.
  void mark_ready();
  bool ready() const { return ready_; }

  // A reloaded page starts over: held again until its next "ready", then
  // sent every icon and the state again.
  void reset();

 private:
  void send_state();

  Evaluate evaluate_;
  bool ready_ = false;
  std::vector<std::string> held_;
  std::optional<nlohmann::json> state_;
  std::optional<nlohmann::json> sent_state_;
  // Every icon sent, kept for a reloaded page.
  nlohmann::json icons_ = nlohmann::json::object();
};

}  // namespace platform::webview
