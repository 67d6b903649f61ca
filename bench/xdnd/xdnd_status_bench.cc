// How long a drag source waits for our XdndStatus after each XdndPosition
// while the pointer moves at 1 kHz over a session window (our proxy, the
// drop engine, the drop target and its point lookup on the X data thread),
// against a bare ClientMessage round trip to a client that echoes at once.
// Both sides run the same pacing: one message a millisecond, each timed
// from its send to the answer.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "desktop/seamless/drop_target/x11_drop_targets.h"
#include "platform/xdnd/testing/xcb_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both figures stay zero when a run collects no samples, and BM_PositionToStatus relies on that
// before it divides.
struct Figures {
  double median_us = 0, p99_us = 0;
};
// Written at the end of BM_ClientMessageRoundTrip and read at the end of BM_PositionToStatus, so
// the baseline has to run first in the same process. If it did not run, the zeros stay and no
// ratio is reported.
Figures g_baseline;

// Sorts the caller's samples in place, so their time order is lost afterwards.
Figures report(benchmark::State& state, std::vector<double>& us) {
  Figures f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  // Both figures are picked by index without interpolation: 3000 sorted samples give the median at
  // index 1500 and the p99 at index 2970, while 50 samples give 25 and 49.
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["median_us"] = f.median_us;
  state.counters["p99_us"] = f.p99_us;
  return f;
}

using platform::xdnd::testing::intern_atom;
using platform::xdnd::testing::send_client_message;

xcb_window_t make_window(xcb_connection_t* c, std::int16_t x, std::int16_t y) {
  return platform::xdnd::testing::plain_window(c, x, y);
}

// Waits for a ClientMessage of `type`; false after a second.
bool wait_message(xcb_connection_t* c, xcb_atom_t type) {
  auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    // Polling returns at once when nothing is queued, so the deadline is checked on every turn.
    // Yielding instead of sleeping keeps a timer delay out of the measured latency.
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      std::this_thread::yield();
      continue;
    }
    // The top bit of response_type marks an event made by SendEvent, so it is masked off before
    // comparing: 33 | 0x80 is 161, and 161 & 0x7F is 33 again, XCB_CLIENT_MESSAGE. Events of other
    // kinds or types are freed and dropped.
    bool hit = (e->response_type & 0x7F) == XCB_CLIENT_MESSAGE &&
               reinterpret_cast<xcb_client_message_event_t*>(e)->type == type;
    std::free(e);
    if (hit) return true;
  }
  return false;
}

// Moves the deadline on from the previous deadline and not from the current time, so the work in
// an iteration does not stretch the period. After a slow answer the deadline may already have
// passed; the sleep then returns at once and the loop catches up.
void pace(Clock::time_point& next) {
  next += std::chrono::milliseconds(1);
  std::this_thread::sleep_until(next);
}

void BM_ClientMessageRoundTrip(benchmark::State& state) {
  xcb_connection_t* echo = xcb_connect(nullptr, nullptr);
  xcb_connection_t* peer = xcb_connect(nullptr, nullptr);
  xcb_window_t echo_window = make_window(echo, 0, 0);
  xcb_window_t peer_window = make_window(peer, 400, 0);
  xcb_atom_t ping = intern_atom(peer, "MARQUEN_BENCH_PING");
  std::atomic<bool> stop{false};
  // While this thread runs, it is the one that uses the `echo` connection, and the benchmark loop
  // stays on `peer`. It answers every ClientMessage whatever its type, with the same `ping` type
  // that wait_message looks for.
  std::thread echoer([&] {
    while (!stop) {
      xcb_generic_event_t* e = xcb_poll_for_event(echo);
      if (!e) {
        std::this_thread::yield();
        continue;
      }
      if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        send_client_message(echo, peer_window, peer_window, ping, {});
      }
      std::free(e);
    }
  });
  std::vector<double> us;
  auto next = Clock::now();
  for (auto _ : state) {
    pace(next);
    // Taken after the pacing sleep, so the sample covers only the send, the answer and the wait
    // for it.
    auto sent = Clock::now();
    send_client_message(peer, echo_window, echo_window, ping, {});
    if (!wait_message(peer, ping)) {
      state.SkipWithError("no echo");
      break;
    }
    double d = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    us.push_back(d);
    // Manual time is given in seconds while the samples are in microseconds: 250 us becomes
    // 0.00025.
    state.SetIterationTime(d / 1e6);
  }
  // The echo thread has to be joined before `echo` is disconnected, because it polls that
  // connection until it sees the flag.
  stop = true;
  echoer.join();
  xcb_disconnect(echo);
  xcb_disconnect(peer);
  g_baseline = report(state, us);
}

void BM_PositionToStatus(benchmark::State& state) {
  auto thread = platform::x11data::DataThread::start();
  if (!thread) {
    state.SkipWithError(thread.error().c_str());
    return;
  }
  base::Runtime runtime(base::Runtime::Options{.workers = 1});
  xcb_connection_t* sdl = xcb_connect(nullptr, nullptr);
  xcb_connection_t* peer = xcb_connect(nullptr, nullptr);
  xcb_window_t session_window = make_window(sdl, 0, 0);
  xcb_window_t source_window = make_window(peer, 600, 0);
  std::vector<double> us;
  {
    // This scope destroys the drop targets while the X data thread, the runtime and both
    // connections still exist.
    desktop::seamless::X11DropTargets targets(**thread, runtime.executor());
    // The drop callback does nothing, so handling of the event by a receiver adds nothing to the
    // timings.
    targets.add(session_window, {1, [](desktop::seamless::DropEvent) {}, nullptr, 1.0, {}, {}});
    // The proxy is named once the target is registered.
    xcb_atom_t proxy_atom = intern_atom(peer, "XdndProxy");
    xcb_window_t proxy = XCB_NONE;
    // Registration may finish after add() returns, so the property is polled: 200 tries with 5 ms
    // between them, about a second in all.
    for (int i = 0; i < 200 && proxy == XCB_NONE; ++i) {
      auto* r = xcb_get_property_reply(peer, xcb_get_property(peer, 0, session_window, proxy_atom, XCB_ATOM_WINDOW, 0, 1),
                                       nullptr);
      // A window id is one 32-bit item, 4 bytes. A property that is not set yet has length 0 and
      // leaves `proxy` at XCB_NONE for another try.
      if (r && xcb_get_property_value_length(r) == 4) proxy = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
      std::free(r);
      if (proxy == XCB_NONE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    xcb_atom_t enter = intern_atom(peer, "XdndEnter"), position = intern_atom(peer, "XdndPosition");
    xcb_atom_t status = intern_atom(peer, "XdndStatus"), leave = intern_atom(peer, "XdndLeave");
    xcb_atom_t uri_list = intern_atom(peer, "text/uri-list"), copy = intern_atom(peer, "XdndActionCopy");
    // XdndEnter carries the protocol version in the top byte of its second word, here 5. The low
    // bit of that word is clear, which means the offered types are listed in the message itself;
    // only the first of the three slots is used.
    send_client_message(peer, proxy, session_window, enter, {source_window, 5u << 24, uri_list, 0, 0});
    auto next = Clock::now();
    std::int16_t x = 10;
    for (auto _ : state) {
      pace(next);
      // The pointer goes from 11 up to 200, then back to 10, so each position differs from the one
      // before it.
      x = static_cast<std::int16_t>(x == 200 ? 10 : x + 1);
      auto sent = Clock::now();
      // The message is delivered to the proxy but names the session window as its target. The
      // third word packs the root position with x in the high half: x = 11 and y = 50 give (11 <<
      // 16) | 50 = 720946.
      send_client_message(peer, proxy, session_window, position,
           {source_window, 0, (static_cast<std::uint32_t>(x) << 16) | 50u, XCB_CURRENT_TIME, copy});
      // The next position is not sent until this one is answered, so at most one is outstanding
      // and a status can be matched to its position without an id.
      if (!wait_message(peer, status)) {
        state.SkipWithError("no XdndStatus");
        break;
      }
      double d = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      us.push_back(d);
      state.SetIterationTime(d / 1e6);
    }
    // Reached after a failed wait too, so the drag is ended before its target is removed.
    send_client_message(peer, proxy, session_window, leave, {source_window, 0, 0, 0, 0});
    targets.remove(session_window);
  }
  xcb_disconnect(sdl);
  xcb_disconnect(peer);
  Figures f = report(state, us);
  // The p99 is never below the median of the same sorted samples, so this one test also keeps the
  // p99 division away from zero. A median of 120 us against a baseline of 40 us gives a ratio of
  // 3.
  if (g_baseline.median_us > 0) {
    state.counters["median_ratio"] = f.median_us / g_baseline.median_us;
    state.counters["p99_ratio"] = f.p99_us / g_baseline.p99_us;
  }
}

// Both benchmarks share one fixed count, so their percentiles rest on equally many samples. At one
// message a millisecond, 3000 iterations take about three seconds.
const auto kIterations = static_cast<benchmark::IterationCount>(bench::bench_size(3000, 50));
// Registered first so that g_baseline is filled before BM_PositionToStatus reads it.
BENCHMARK(BM_ClientMessageRoundTrip)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PositionToStatus)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace

NORLA_BENCH_RATIO("BM_PositionToStatus", "BM_ClientMessageRoundTrip");
NORLA_BENCH_MAIN();
