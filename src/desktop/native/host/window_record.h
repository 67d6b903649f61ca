#pragma once

// What a remote window's record means for its local window: its kind, its
// owner, its title, its buttons. Pure functions of the session's records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "marquen/norla/virtualdesktop/window/v1/window.pb.h"

namespace desktop::native::host {

namespace wv1 = ::marquen::norla::virtualdesktop::window::v1;

using WindowRecords = std::unordered_map<std::uint64_t, wv1::Window>;

// A deep copy: no bytes are shared with the message the session owns.
wv1::Window clone_seamless_window_record(const wv1::Window& record);

bool has_state(const wv1::Window& w, wv1::WindowState s);
bool has_type(const wv1::Window& w, std::int32_t type);
std::optional<std::int32_t> first_type(const wv1::Window& w);

bool is_drag_icon(const wv1::Window& w);
// Override-redirect, a drag icon, or a type among 6, 9, 10, 11, 12, 13.
bool is_popup_like(const wv1::Window& w);
// Never activated, no taskbar button, no decorations.
bool is_tool(const wv1::Window& w);
bool skips_taskbar(const wv1::Window& w);
bool is_decorated(const wv1::Window& w);
bool is_eligible_owner(const wv1::Window& w);
// A window is made only with a usable geometry, not hidden, first type not 3.
bool may_make_window(const wv1::Window& w);

// The owner of a new window among the records (the record itself included).
// `drag_owner` is the press window a drag icon belongs to.
std::optional<std::uint64_t> find_owner(const wv1::Window& w, const WindowRecords& records,
                                        std::optional<std::uint64_t> drag_owner);

// "[label] title"; an empty title reads "Marquen". A window of a machine
// out of reach carries that first, where a cut-off title still shows it.
std::string window_title(std::string_view title, const std::optional<std::string>& label, bool reachable);

// What an out-of-reach window's title starts with.
inline constexpr std::string_view kOutOfReachMark = "（连接中断，正在重新连接）";

// The application part of a window's taskbar id.
std::string taskbar_application_id(const wv1::Window& w);

bool states_maximized(const std::vector<wv1::WindowState>& states);
bool window_resizable(const wv1::Window& w);

struct TitleButtons {
  bool close = false;
  bool minimize = false;
  bool maximize = false;
  friend bool operator==(const TitleButtons&, const TitleButtons&) = default;
};
TitleButtons window_buttons(const wv1::Window& w);

// Whether a list-relevant part (skip-taskbar state, title, icon) changed.
bool listed_parts_changed(const wv1::Window& before, const wv1::Window& after);

}  // namespace desktop::native::host
