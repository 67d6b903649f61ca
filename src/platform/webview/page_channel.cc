#include "platform/webview/page_channel.h"

#include <algorithm>

#include "base/base64.h"

namespace platform::webview {

namespace {

// Printable ASCII other than the quote and the backslash: a string of only
// these is its own JSON text between quotes (Base64 output always is).
bool needs_no_escape(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

std::string script_for(std::string_view function, const nlohmann::json& argument) {
  std::string script = "window.marquen.";
  script.append(function);
  script.push_back('(');
  if (argument.is_string() && needs_no_escape(argument.get_ref<const std::string&>())) {
    // The serializer would copy it character by character to the same text.
    const auto& text = argument.get_ref<const std::string&>();
    script.reserve(script.size() + text.size() + 3);
    script.push_back('"');
    script.append(text);
    script.push_back('"');
  } else {
    // Strict ASCII escapes keep U+2028/U+2029 and other non-ASCII text out of
    // the script source.
    script += argument.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  script.push_back(')');
  return script;
}

}  // namespace

void PageChannel::call(std::string_view function, const nlohmann::json& argument) {
  auto script = script_for(function, argument);
  if (ready_)
    evaluate_(std::move(script));
  else
    held_.push_back(std::move(script));
}

void PageChannel::show(const nlohmann::json& state) {
  state_ = state;
  if (ready_) send_state();
}

void PageChannel::push_icons(const std::vector<PageIcon>& icons) {
  nlohmann::json fresh = nlohmann::json::object();
  for (const auto& icon : icons) {
    if (icons_.contains(icon.name)) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(icon.bytes.data());
    std::string url = "data:" + icon.media_type + ";base64," + base::encode_base64(std::span(bytes, icon.bytes.size()));
    icons_[icon.name] = url;
    fresh[icon.name] = std::move(url);
  }
  if (!fresh.empty()) call("icons", fresh);
}

void PageChannel::send_state() {
  if (!state_ || state_ == sent_state_) return;
  sent_state_ = state_;
  evaluate_(script_for("show", *state_));
}

void PageChannel::mark_ready() {
  if (ready_) return;
  ready_ = true;
  auto held = std::move(held_);
  held_.clear();
  for (auto& script : held) evaluate_(std::move(script));
  send_state();
}

void PageChannel::reset() {
  ready_ = false;
  held_.clear();
  sent_state_.reset();
  if (!icons_.empty()) held_.push_back(script_for("icons", icons_));
}

}  // namespace platform::webview
