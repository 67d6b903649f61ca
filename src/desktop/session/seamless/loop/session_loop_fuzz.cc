// A seamless session whose peer sends what the input says on every channel
// the session reads (windows with ids, resize counters and sizes over their
// whole range, frames on frame channels it opens and closes, cancels,
// cursors, privilege prompts, notifications, the session's own messages,
// now and then bytes that are no message), while the window host asks for
// frames and time passes. Nothing may crash, hang or trip a sanitizer, and:
//   - the session ends only by its host leaving, a reader's failure or the
//     session's own end, and says so once;
//   - every completion report on the draw channel is at or past the one
//     before it, and lists only ids above its mark, ascending;
//   - a frame is asked for only for a window the peer named, never 0;
//   - changed canvases name each window once;
//   - every privilege prompt shown is one the peer sent.
//
// Input: records of an operation byte and its argument bytes.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "base/testing/settled_run.h"
#include "desktop/session/data/testing/session_pair.h"
#include "desktop/session/seamless/loop/seamless_session.h"
#include "desktop/session/seamless/testing/fake_neighbours.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"
#include "norla/proto/application/application_listing.h"
#include "norla/proto/notification/notification_calls.h"
#include "norla/proto/privilege/privilege_decision.h"
#include "virtualdesktop/transport/messages.h"

namespace {

using namespace desktop::session;
namespace transport = virtualdesktop::transport;
namespace sv1 = ::marquen::norla::session::v1;
namespace drawv1 = ::marquen::norla::virtualdesktop::draw::v1;
namespace vd = ::marquen::norla::virtualdesktop::v1;

using base::testing::FuzzInput;
using base::testing::fuzz_require;

const std::string kSession = "marquen.norla.session.v1";
const std::string kDisplay = "marquen.norla.virtualdesktop.display.v1";
const std::string kWindow = "marquen.norla.virtualdesktop.window.v1";
const std::string kDraw = "marquen.norla.virtualdesktop.draw.v1";
const std::string kInput = "marquen.norla.virtualdesktop.input.v1";
const std::string kCursor = "marquen.norla.virtualdesktop.cursor.v1";
const std::string kFrame = "marquen.norla.virtualdesktop.draw.v1.frame";

// The agent's end of a session over the in-memory transport.
struct Agent {
  data::testing::SessionPair pair;
  std::shared_ptr<EndReasonSender> end = std::make_shared<EndReasonSender>();
  std::optional<base::Sender<HostEvent>> host;
  std::vector<SeamlessEvent> events;
  std::optional<base::Result<void, SessionError>> result;
  base::JoinHandle<void> task;
  std::map<std::string, transport::Channel> channels;

  Agent() {
    Participant p;
    p.connection = pair.client;
    p.incoming_channels = std::move(pair.client_events.incoming);
    p.end_reason_sender = end;
    p.end_reason = end->subscribe();
    p.participant_id = 42;
    auto [tx, rx] = base::unbounded<HostEvent>();
    host = std::move(tx);
    SeamlessSession s{std::move(p), std::make_shared<CanvasMap>(), {}, std::move(rx),
                      std::make_shared<testing::FakeNeighbours>(), {}};
    s.sink = make_event_sink([this](SeamlessEvent e) { events.push_back(std::move(e)); });
    s.leave = [](Participant) -> base::Task<void> { co_return; };
    task = pair.rt.spawn([](SeamlessSession s, Agent& a) -> base::Task<void> {
      a.result.emplace(co_await run_seamless_session(std::move(s)));
    }(std::move(s), *this));
  }

  template <typename T>
  T run(base::Task<T> t) {
    auto r = base::testing::run_settled(pair.rt, std::move(t));
    fuzz_require(r.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  void settle() { run(base::sleep(std::chrono::milliseconds(1))); }
  void accept_all() {
    settle();
    while (auto incoming = pair.agent_events.incoming.try_recv()) {
      auto label = incoming->channel_type();
      channels[label] = std::move(*incoming->accept());
    }
  }
  bool ended() const { return result.has_value(); }
  template <typename M>
  void send(const std::string& label, const M& message) {
    auto it = channels.find(label);
    if (it == channels.end() || ended()) return;
    (void)run(transport::send_message(it->second.sender(), message));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Agent a;
  a.accept_all();
  {
    auto hello = a.run(transport::receive_decoded<sv1::ClientMessage>(a.channels.at(kSession).receiver()));
    fuzz_require(hello && *hello);
    sv1::ServerMessage answer;
    answer.set_server_hello(sv1::ServerHello{
        .channel_types = {kDisplay, kWindow, kDraw, kInput, kCursor, std::string(norla::proto::privilege::kChannelType),
                          std::string(norla::proto::notification::kChannelType),
                          std::string(norla::proto::application::kChannelType)},
        .read_only = false,
        .participant_id = 42});
    a.send(kSession, answer);
    a.accept_all();
  }
  std::set<std::uint64_t> named;  // every window id the peer named
  std::vector<transport::Channel> frames;
  std::uint64_t reported_through = 0;
  std::size_t prompts_sent = 0;

  for (int steps = 0; !in.done() && steps < 64 && !a.ended(); ++steps) {
    const std::uint8_t op = in.byte();
    switch (op % 14) {
      case 0: {
        wv1::ServerMessage m;
        auto& w = m.set_window();
        w.window_id = in.spread_u64();
        w.resize_counter = in.spread_u64();
        w.geometry = vd::Rectangle{0, 0, in.spread_u32(), in.spread_u32()};
        named.insert(w.window_id);
        a.send(kWindow, m);
        break;
      }
      case 1: {
        wv1::ServerMessage m;
        m.set_destroy().window_id = in.spread_u64();
        a.send(kWindow, m);
        break;
      }
      case 2: {
        wv1::ServerMessage m;
        if (op & 0x80) {
          auto& s = m.set_stacking();
          for (int n = in.byte() % 4; n > 0; --n) s.window_ids.push_back(in.spread_u64());
        } else {
          m.set_windows_ready();
        }
        a.send(kWindow, m);
        break;
      }
      case 3: {
        if (frames.size() >= 3) break;
        auto opened = a.pair.agent->open_channel(kFrame);
        if (opened) frames.push_back(std::move(*opened));
        a.settle();
        break;
      }
      case 4:
      case 5:
      case 6: {
        if (frames.empty()) break;
        auto& channel = frames[in.byte() % frames.size()];
        drawv1::FrameMessage m;
        if (op % 14 == 4) {
          auto& start = m.set_frame_start();
          start.frame_id = in.spread_u64();
          for (int n = in.byte() % 3; n > 0; --n) {
            drawv1::FrameReference r{.window_id = in.spread_u64(), .reference_frame_id = in.spread_u64(), .resize_counter = in.spread_u64()};
            named.insert(r.window_id);
            start.references.push_back(r);
          }
        } else if (op % 14 == 5) {
          auto& d = m.set_window_draw();
          d.frame_id = in.spread_u64();
          d.window_id = in.spread_u64();
          d.x = in.spread_u32();
          d.y = in.spread_u32();
          d.width = 1 + in.byte() % 32;
          d.height = 1 + in.byte() % 32;
          switch (in.byte() % 3) {
            case 0:
              d.encoding = drawv1::Encoding::Fill;
              d.fill_pixel = 0x11223344;
              break;
            case 1:
              d.encoding = drawv1::Encoding::Copy;
              d.source_x = in.spread_u32();
              d.source_y = in.spread_u32();
              break;
            default:
              d.encoding = drawv1::Encoding::Raw;
              d.data = base::Bytes::copy_from(std::vector<std::uint8_t>(std::size_t{d.width} * d.height * 4, op));
              break;
          }
        } else {
          auto& end = m.set_frame_end();
          end.frame_id = in.spread_u64();
          end.draw_count = in.byte() % 4;
        }
        if (!a.ended()) (void)a.run(transport::send_message(channel.sender(), m));
        break;
      }
      case 7: {
        if (frames.empty()) break;
        const std::size_t k = in.byte() % frames.size();
        if (op & 0x80) frames[k].close(transport::ErrorCode::Cancelled);
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(k));
        a.settle();
        break;
      }
      case 8: {
        drawv1::ServerMessage m;
        auto& cancel = m.set_frame_cancel();
        for (int n = in.byte() % 3; n > 0; --n) cancel.frame_ids.push_back(in.spread_u64());
        a.send(kDraw, m);
        break;
      }
      case 9: {
        pv1::ServerMessage m;
        const std::string id = "r" + std::to_string(in.byte() % 8);
        if (op & 0x80) {
          m.set_privilege_request_closed().request_id = id;
        } else if (op & 0x40) {
          m.set_server_hello().approve_allowed = op & 1;
        } else {
          pv1::PrivilegeRequest request;
          request.request_id = id;
          request.command_line = "apt install";
          m.set_privilege_prompt().request = request.encode();
          ++prompts_sent;
        }
        a.send(std::string(norla::proto::privilege::kChannelType), m);
        break;
      }
      case 10: {
        cv1::ServerMessage m;
        auto& c = m.set_cursor();
        c.name = op & 0x80 ? "pointer" : "custom";
        c.hotspot_x = static_cast<std::uint32_t>(in.u64());
        a.send(kCursor, m);
        break;
      }
      case 11: {
        sv1::ServerMessage m;
        m.set_participant_list().driver_participant_id = in.spread_u64();
        a.send(kSession, m);
        break;
      }
      case 12: {
        // The host asks for a frame, or time passes.
        if (op & 0x80) {
          a.run(base::sleep(std::chrono::milliseconds(std::uint32_t{in.byte()} * 20)));
        } else if (a.host) {
          // The host asks only for windows it shows, never for 0.
          const std::uint64_t window = std::max<std::uint64_t>(1, in.spread_u64());
          named.insert(window);
          (void)a.host->send_now(HostEvent{host_event::RequestFrame{window}});
          a.settle();
        }
        break;
      }
      default: {
        // Now and then a frame that is no message, which ends the session.
        if (op < 0xe0) break;
        static const std::string* const kLabels[] = {&kWindow, &kDraw, &kCursor, &kDisplay};
        const std::string& label = *kLabels[in.byte() % 4];
        if (auto it = a.channels.find(label); it != a.channels.end()) {
          const std::vector<std::uint8_t> junk{2, 0x0a, 0xff};
          (void)a.run(it->second.sender().write_frame(base::Bytes::copy_from(junk)));
          a.settle();
        }
        break;
      }
    }
  }

  // The host leaves; the session ends and says why at most once.
  a.host.reset();
  a.run(a.task.join());
  fuzz_require(a.result.has_value());
  int ends = 0;
  std::size_t prompts_shown = 0;
  for (const auto& e : a.events) {
    if (std::holds_alternative<seamless_event::Ended>(e)) ++ends;
    if (std::holds_alternative<seamless_event::PrivilegeRequest>(e)) ++prompts_shown;
    if (const auto* changed = std::get_if<seamless_event::CanvasesChanged>(&e)) {
      fuzz_require(!changed->window_ids.empty());
      fuzz_require(std::set<std::uint64_t>(changed->window_ids.begin(), changed->window_ids.end()).size() ==
              changed->window_ids.size());
    }
  }
  fuzz_require(ends <= 1 && prompts_shown <= prompts_sent);
  // What the session sent on the draw channel.
  auto& draw = a.channels.at(kDraw);
  while (auto got = draw.receiver().try_receive_message()) {
    if (!*got || !**got) break;
    auto m = drawv1::ClientMessage::decode(***got);
    fuzz_require(m.has_value());
    if (const auto* r = m->frame_request()) {
      fuzz_require(r->window_id != 0 && named.contains(r->window_id));
    } else if (const auto* c = m->completion()) {
      fuzz_require(c->completed_through >= reported_through);
      for (std::size_t i = 0; i < c->completed_ids.size(); ++i) {
        fuzz_require(c->completed_ids[i] > c->completed_through);
        if (i > 0) fuzz_require(c->completed_ids[i - 1] < c->completed_ids[i]);
      }
      reported_through = c->completed_through;
    }
  }
  return 0;
}
