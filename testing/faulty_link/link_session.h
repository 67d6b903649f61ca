#pragma once

// Test-only: the program's desktop connection across an emulated link
// (testing/link). The agent stand-in, its WebRTC stack and its runtime live
// in the link's agent namespace; the client's stack and runtime, the device
// service stand-in (reached on the client's loopback: its link to the agent
// is in-process) and the mount of pasted files on the client's side. Every
// packet of the session itself crosses the link. For the faulty-link tests
// and the link benchmark.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller/session_types.h"
#include "base/result.h"
#include "base/runtime.h"
#include "desktop/seamless/remote_files/file_road.h"
#include "http/http_client.h"
#include "testing/agent/agent.h"
#include "testing/agent/file_offer_agent.h"
#include "testing/link/link.h"
#include "testing/service/device_service.h"

namespace norla::testing::faulty_link {

using Clock = std::chrono::steady_clock;

// What the connection hands the event loop, with the time each came.
class LoopEvents {
 public:
  struct Timed {
    Clock::time_point at;
    std::shared_ptr<app::controller::SeamlessEvent> event;
  };
  void add(std::shared_ptr<app::controller::SeamlessEvent> e);
  // The first event at or after `since` for which `pick` holds, waiting up
  // to `limit`; its time.
  std::optional<Clock::time_point> wait_for(const std::function<bool(const app::controller::SeamlessEvent&)>& pick,
                                            Clock::duration limit, Clock::time_point since = {});
  // Called on the session's thread for every event as it comes.
  void on_event(std::function<void(const app::controller::SeamlessEvent&)> watch);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Timed> events_;
  std::function<void(const app::controller::SeamlessEvent&)> watch_;
};

// A local program's read of a file: its SHA-256 in hex, the bytes read, or
// the error that stopped it. `progress` follows the bytes read so far.
struct ReadResult {
  std::string sha256_hex;
  std::uint64_t bytes = 0;
  int error = 0;
};
ReadResult read_file(const std::string& path, std::atomic<std::uint64_t>* progress = nullptr);

class LinkSession {
 public:
  // The link and both sides; the agent serves a desktop and port forwarding.
  static base::Result<std::unique_ptr<LinkSession>, std::string> start(link::LinkOptions options);
  ~LinkSession();

  link::Link& link() { return *link_; }
  norla::testing::agent::Agent& agent() { return *agent_; }
  LoopEvents& events() { return *loop_; }
  desktop::session::SharedCanvasMap canvases() const { return canvases_; }

  // Starts the desktop connection as the controller does and waits until
  // the session is ready; the time it took.
  base::Result<Clock::duration, std::string> connect(std::chrono::seconds limit = std::chrono::seconds(120));
  // Types `text` as key presses and releases into the machine's text window.
  void type(const std::string& text);
  void send(app::controller::HostEvent event);
  // The connection's reports so far ("Connected", "Failed: <text>", …).
  std::vector<std::string> connection_steps();

  // The machine copies `files`; the path of the copy's first file pasted
  // through the mount.
  base::Result<std::string, std::string> paste_machine_copy(
      const std::shared_ptr<::testing_agent::FileOfferAgent>& files);

 private:
  LinkSession() = default;

  std::unique_ptr<link::Link> link_;
  std::shared_ptr<virtualdesktop::peer::NativeStack> agent_stack_, client_stack_;
  std::unique_ptr<base::Runtime> agent_runtime_, runtime_;
  std::shared_ptr<norla::testing::agent::Agent> agent_;
  std::unique_ptr<norla_testing::DeviceService> service_;
  std::shared_ptr<http::HttpClient> http_;
  std::string dir_;
  std::shared_ptr<desktop::seamless::RemoteFileRoad> files_;
  std::vector<std::shared_ptr<desktop::seamless::SessionFiles>> pasted_;
  std::shared_ptr<LoopEvents> loop_ = std::make_shared<LoopEvents>();
  desktop::session::SharedCanvasMap canvases_;
  std::optional<base::Receiver<app::controller::ConnectionEvent>> connection_events_;
  std::optional<base::Sender<app::controller::HostEvent>> host_events_;
  std::vector<std::string> steps_;
  std::uint64_t input_seq_ = 0;
  std::uint64_t pastes_ = 0;
};

// On the side whose namespace the calling thread is in: takes one TCP
// connection on any of its addresses and hands back the SHA-256 (hex) and
// the count of the bytes it carried until its end.
class DigestServer {
 public:
  DigestServer();
  ~DigestServer();
  std::uint16_t port() const { return port_; }
  std::pair<std::string, std::uint64_t> wait() { return result_.get(); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::future<std::pair<std::string, std::uint64_t>> result_;
};

// An IPv4 socket address.
sockaddr_in socket_address(std::string_view ip, std::uint16_t port);
// A loopback TCP port nothing listens on now, on the calling thread's side.
std::uint16_t free_port();
// Writes `bytes` to `ip`:`port` from the calling thread's side, retrying
// the connection until `limit`, and waits for the far end to close; false
// when it never connected or a write failed.
bool send_stream(std::uint16_t port, const std::vector<char>& bytes, std::chrono::seconds limit,
                 std::string_view ip = "127.0.0.1");
// Pseudo-random bytes, the same for the same seed, and their SHA-256.
std::vector<char> stream_bytes(std::size_t size, unsigned seed);
std::string sha256_of(const std::vector<char>& bytes);

}  // namespace norla::testing::faulty_link
