#pragma once

// The XDND target side as a state machine: the source's messages in, our
// XdndStatus and XdndFinished out, and the drag's course handed to the drop
// handler of the window the messages name. Messages reach us through the
// proxy window named by each session window's XdndProxy; every answer names
// that session window in l[0], never the proxy. Runs on the X data thread and
// never waits: a drop is answered when the handler calls back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/xdnd/xdnd_protocol.h"

namespace platform::xdnd {

// A point in a window's client area, in its own pixels.
struct ClientPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ClientPoint&, const ClientPoint&) = default;
};

struct DropOffer {
  std::uint32_t source = 0;  // the source's window
  std::uint32_t version = 0;
  std::vector<std::uint32_t> types;  // atoms, in the source's order
};

class DropHandler {
 public:
  virtual ~DropHandler() = default;
  virtual void enter(const DropOffer& offer) = 0;
  // `at` is empty outside the client area; the answer: copy (true) or none.
  virtual bool over(std::optional<ClientPoint> at, std::uint32_t time) = 0;
  // The answer for the current point again, after the handler said it changed.
  virtual bool answer() = 0;
  virtual void leave() = 0;
  // Calls `finish` exactly once, on the engine's thread, maybe much later.
  virtual void drop(std::uint32_t time, std::function<void(bool accepted)> finish) = 0;
};

class DropEngine {
 public:
  struct Port {
    // Sends to the window `destination` (the source's window).
    std::function<void(std::uint32_t destination, const ClientMessage&)> send;
    // The handler of a session window; null for a window that takes no drops.
    std::function<DropHandler*(std::uint32_t window)> handler_for;
    std::function<std::optional<ClientPoint>(std::uint32_t window, RootPoint)> client_point;
    // Asks for the source's XdndTypeList; the answer comes as `on_type_list`.
    std::function<void(std::uint32_t source)> read_type_list;
  };

  DropEngine(Atoms atoms, Port port);

  // Any XDND message to the proxy; others are ignored (false).
  bool on_message(const ClientMessage& m);
  void on_type_list(std::uint32_t source, std::vector<std::uint32_t> types);
  // The handler of `window` has a new answer for its current point. The
  // window may have lost its handler meanwhile: the drag is then refused.
  void refresh(std::uint32_t window);
  // The source window is gone: the drag ends as a leave.
  void source_gone(std::uint32_t source);

 private:
  struct Drag {
    std::uint32_t source = 0;
    std::uint32_t window = 0;  // the session window the messages name
    std::uint32_t version = 0;
    std::vector<std::uint32_t> types;
    bool has_types = false;
    bool entered = false;  // the handler saw enter
    bool orphaned = false;  // the window lost its handler: refused to the end
    std::optional<std::pair<RootPoint, std::uint32_t>> held;  // a position before the types came
  };

  void on_enter(const ClientMessage& m);
  void on_position(const ClientMessage& m);
  void on_leave(const ClientMessage& m);
  void on_drop(const ClientMessage& m);
  void position(RootPoint p, std::uint32_t time);
  void end_drag();
  void send_status(bool accept);
  DropHandler* handler();

  Atoms atoms_;
  Port port_;
  std::optional<Drag> drag_;
};

}  // namespace platform::xdnd
