/*
 * Derives, from a remote window's record, what kind of local window it becomes, who owns it, and
 * what its title, buttons and taskbar entry show. The raw lists are read by has_state, has_type
 * and first_type; is_popup_like builds on these, and is_tool, skips_taskbar, is_decorated and
 * find_owner build on it in turn. No state is kept between calls. find_owner also searches the map
 * of records, so its answer holds just for the map it was given.
 */
#include "desktop/native/host/window_record.h"

#include <algorithm>
#include <unordered_set>

#include "norla/proto/window/window_helpers.h"

namespace desktop::native::host {
namespace {

base::Bytes deep(const base::Bytes& b) { return base::Bytes::copy_from(b.span()); }

}  // namespace

wv1::Window clone_seamless_window_record(const wv1::Window& record) {
  wv1::Window copy = record;
  if (copy.icon) {
    // The record copy above is followed by fresh Bytes for both fields of each icon image; a Bytes
    // field elsewhere in the record would need the same step to keep the no-sharing promise.
    for (auto& image : copy.icon->images) {
      image.data = deep(image.data);
      image.content_hash = deep(image.content_hash);
    }
  }
  return copy;
}

bool has_state(const wv1::Window& w, wv1::WindowState s) {
  return std::find(w.states.begin(), w.states.end(), s) != w.states.end();
}

bool has_type(const wv1::Window& w, std::int32_t type) {
  return std::any_of(w.window_types.begin(), w.window_types.end(),
                     [&](wv1::WindowType t) { return static_cast<std::int32_t>(t) == type; });
}

std::optional<std::int32_t> first_type(const wv1::Window& w) {
  if (w.window_types.empty()) return std::nullopt;
  return static_cast<std::int32_t>(w.window_types.front());
}

// An empty type list compares unequal to 14, so an untyped window is no drag icon.
bool is_drag_icon(const wv1::Window& w) { return first_type(w) == 14; }

bool is_popup_like(const wv1::Window& w) {
  if (w.override_redirect || is_drag_icon(w)) return true;
  // These types count at any position in the list, whereas 14 counts only in front: {0, 9} is
  // popup-like, {0, 14} is not.
  for (int t : {6, 9, 10, 11, 12, 13}) {
    if (has_type(w, t)) return true;
  }
  return false;
}

bool is_tool(const wv1::Window& w) {
  // Outside popups both signs are needed, and decorations must be explicitly false; an unset value
  // does not count.
  return is_popup_like(w) ||
         (has_state(w, wv1::WindowState::SkipTaskbar) && w.decorations.has_value() && !*w.decorations);
}

bool skips_taskbar(const wv1::Window& w) { return is_popup_like(w) || has_state(w, wv1::WindowState::SkipTaskbar); }

// Unset decorations mean decorated, but a popup stays bare even when its record asks for
// decorations.
bool is_decorated(const wv1::Window& w) { return !is_popup_like(w) && w.decorations.value_or(true); }

bool is_eligible_owner(const wv1::Window& w) {
  // Types 3 and 4 bar a window at any position. A type 9 window without override-redirect can
  // still own others.
  return !w.override_redirect && !is_drag_icon(w) && !has_type(w, 3) && !has_type(w, 4);
}

bool may_make_window(const wv1::Window& w) {
  return !has_state(w, wv1::WindowState::Hidden) && first_type(w) != 3 && w.geometry &&
         w.geometry->width != 0 && w.geometry->height != 0;
}

std::optional<std::uint64_t> find_owner(const wv1::Window& w, const WindowRecords& records,
                                        std::optional<std::uint64_t> drag_owner) {
  // The drag owner is returned as given, without a lookup in the records.
  if (is_drag_icon(w) && drag_owner) return drag_owner;
  if (is_popup_like(w)) {
    // A set transient_for settles the matter: if its chain leads nowhere, the window group is not
    // tried.
    if (w.transient_for) {
      // Starting with the window's own id ends a chain that leads back to it; any other repeated
      // id ends the walk too.
      std::unordered_set<std::uint64_t> visited{w.window_id};
      std::optional<std::uint64_t> next = w.transient_for;
      while (next) {
        if (!visited.insert(*next).second) return std::nullopt;
        auto it = records.find(*next);
        if (it == records.end()) return std::nullopt;
        if (is_eligible_owner(it->second)) return *next;
        next = it->second.transient_for;
      }
      return std::nullopt;
    }
    if (w.window_group) {
      std::optional<std::uint64_t> found;
      for (const auto& [id, r] : records) {
        if (is_eligible_owner(r) && r.window_group == w.window_group && !has_state(r, wv1::WindowState::Hidden)) {
          // A second candidate makes the group ambiguous. The map has no fixed order, so taking
          // the first would give an arbitrary owner.
          if (found) return std::nullopt;
          found = id;
        }
      }
      return found;
    }
    return std::nullopt;
  }
  // An ordinary window looks one step up and does not climb past an ineligible parent.
  if (w.transient_for) {
    auto it = records.find(*w.transient_for);
    if (it != records.end() && is_eligible_owner(it->second)) return *w.transient_for;
  }
  return std::nullopt;
}

std::string window_title(std::string_view title, const std::optional<std::string>& label, bool reachable) {
  std::string text = title.empty() ? std::string("Marquen") : std::string(title);
  // The label goes on before the mark, so the mark ends up outermost.
  if (label) text = "[" + *label + "] " + text;
  if (!reachable) text.insert(0, kOutOfReachMark);
  return text;
}

std::string taskbar_application_id(const wv1::Window& w) {
  std::string_view id = w.desktop_file_id;
  if (id.ends_with(".desktop")) id.remove_suffix(8);
  // An id of just ".desktop" is empty by now and falls through to the class.
  if (!id.empty()) return std::string(id);
  if (!w.res_class.empty()) return w.res_class;
  if (!w.res_name.empty()) return w.res_name;
  return "window";
}

bool states_maximized(const std::vector<wv1::WindowState>& states) {
  auto has = [&](wv1::WindowState s) { return std::find(states.begin(), states.end(), s) != states.end(); };
  return has(wv1::WindowState::MaximizedVert) && has(wv1::WindowState::MaximizedHorz);
}

namespace {
bool has_action(const wv1::Window& w, std::int32_t a) {
  return std::any_of(w.allowed_actions.begin(), w.allowed_actions.end(),
                     [&](wv1::WindowAction x) { return static_cast<std::int32_t>(x) == a; });
}
}  // namespace

// Pinned only by a nonzero minimum equal to the maximum: empty size hints
// leave a window resizable.
bool window_resizable(const wv1::Window& w) { return norla::proto::window::window_resizable(w); }

TitleButtons window_buttons(const wv1::Window& w) {
  // Maximize needs both 6 and 7 as well as a size that is not pinned.
  return {has_action(w, 10), has_action(w, 3), window_resizable(w) && has_action(w, 6) && has_action(w, 7)};
}

bool listed_parts_changed(const wv1::Window& a, const wv1::Window& b) {
  if (has_state(a, wv1::WindowState::SkipTaskbar) != has_state(b, wv1::WindowState::SkipTaskbar)) return true;
  if (a.title != b.title) return true;
  // Presence is compared first, so the next line can read b.icon whenever a.icon is set.
  if (a.icon.has_value() != b.icon.has_value()) return true;
  if (a.icon && (a.icon->images != b.icon->images || a.icon->icon_name != b.icon->icon_name)) return true;
  return false;
}

}  // namespace desktop::native::host
