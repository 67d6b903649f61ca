#pragma once

// The XDND target side on the X data thread: one unmapped window of the data
// connection is the XdndProxy of every registered session window, so drags
// over SDL's windows reach us instead of SDL; the drop engine answers them
// and the drop handlers read the dragged data from XdndSelection. Every call
// except `read` runs on the data thread.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/oneshot.h"
#include "base/result.h"
#include "platform/x11data/data_thread.h"
#include "platform/xdnd/drop_engine.h"

namespace platform::xdnd {

inline constexpr std::size_t kMaxDropReadBytes = 64 * 1024 * 1024;
inline constexpr auto kDropReadLimit = std::chrono::seconds(20);

using DropRead = base::Result<std::vector<std::uint8_t>, std::string>;

class X11DropSide final : public x11data::EventHandler, public std::enable_shared_from_this<X11DropSide> {
 public:
  explicit X11DropSide(x11data::DataThread& thread);
  ~X11DropSide() override;

  // Data thread. `window` gets XdndAware 5 and XdndProxy naming a window of
  // ours made for it alone: a source takes windows behind one proxy for one
  // target (GTK does), and a drag moving between two session windows would
  // never enter the second.
  void add_window(xcb_window_t window, DropHandler* handler);
  void remove_window(xcb_window_t window);
  void refresh(xcb_window_t window) { engine_->refresh(window); }

  // Media type names of the drag's types, in order; names that are no valid
  // media type are left out. Data thread.
  std::vector<std::string> type_names(const std::vector<std::uint32_t>& types);
  // Any thread: one target of XdndSelection, answered on the data thread.
  void read(std::string mime_type, std::uint32_t time, base::ReplySender<DropRead> reply);
  // Any thread: asks an XdndDirectSave0 source to save its file into
  // `folder`; the answer is the saved file's path, its name read from the
  // source's property and checked to be a plain name, once the source said
  // "S".
  void direct_save(std::uint32_t source, std::string folder, std::uint32_t time,
                   base::ReplySender<base::Result<std::string, std::string>> reply);

  const Atoms& atoms() const { return atoms_; }

  void on_event(const xcb_generic_event_t& event) override;

 private:
  struct Read {
    std::string mime_type;
    std::uint32_t time;
    std::function<void(DropRead)> done;
    std::uint32_t target = 0;  // asked for instead of the media type's atom
  };
  void start_next_read();
  void finish_read(DropRead result);
  void arm_read_timer();
  void take_chunk();
  std::optional<ClientPoint> client_point(xcb_window_t window, RootPoint at);
  void read_type_list(xcb_window_t source);

  x11data::DataThread& thread_;
  xcb_connection_t* c_;
  Atoms atoms_;
  xcb_atom_t property_;
  xcb_window_t window_;
  struct Target {
    DropHandler* handler = nullptr;
    xcb_window_t proxy = 0;
    // Where the window's client area lies on the root, learnt once per drag
    // that enters it and forgotten when the window changes: a position then
    // costs no round trip to the server.
    std::optional<std::pair<RootPoint, std::pair<std::uint16_t, std::uint16_t>>> area;
  };
  std::unordered_map<xcb_window_t, Target> handlers_;
  std::unique_ptr<DropEngine> engine_;
  std::deque<Read> reads_;
  bool reading_ = false;
  bool incr_ = false;  // the source sends the data in chunks
  std::vector<std::uint8_t> chunks_;
  x11data::DataThread::TimerId read_timer_ = 0;
};

}  // namespace platform::xdnd
