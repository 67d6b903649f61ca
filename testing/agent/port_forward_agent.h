#pragma once

// The agent stand-in's port forwarding: the machine's side of the control
// channel, the PortForwardService, and the connection channels of both kinds
// of forward, over real loopback sockets.
//
// - CreateForward answers with a fresh id (1, 2, ...) and reports the new
//   forward on every open control channel. A remote forward (direction 2)
//   first listens on its listen endpoint (TCP or UDP, port 0 picks one); the
//   reported Forward carries the bound endpoint. Each accepted TCP
//   connection and each new UDP source gets a channel opened towards the
//   participant, announced with TcpOpen or UdpOpen.
// - A connection channel the participant opens for a local forward
//   (direction 1) is accepted once its target answered (a TCP connect, or a
//   UDP socket connected to it), refused with 2 when it does not, and with
//   1 for an unknown forward.
// - DeleteForward ends the forward's listener; ReportListenerReady is
//   recorded and answered.
// - Each forward's record goes to every open control channel as it changes:
//   a remote forward runs (state 2) once it listens, a local one once the
//   participant reports its listener (state 3 with the report's error when
//   that failed), and the connection count follows the connections and
//   flows open through it.
// The options turn on the faults a participant must survive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/watch.h"
#include "marquen/norla/portforward/v1/portforward.pb.h"
#include "marquen/norla/rpc/v1/rpc.pb.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

namespace pfv1 = ::marquen::norla::portforward::v1;

struct PortForwardAgentOptions {
  // False: CreateForward is recorded and never answered.
  bool answer_create = true;
  // Answers CreateForward with a response that holds no forward.
  bool answer_without_forward = false;
  // Answers CreateForward with this error.
  std::optional<virtualdesktop::rpc::RpcError> refuse_create;
  // Every created forward gets this id instead of a fresh one.
  std::optional<std::uint64_t> fixed_forward_id;
  // How long, in real time, a UDP channel the participant opens waits
  // before it is accepted, as a machine that readies its target first.
  std::chrono::milliseconds udp_accept_delay{0};
};

// How one connection channel ended, as the participant closed it.
struct ClosedChannel {
  std::string type;
  virtualdesktop::transport::ErrorCode code{};
};

struct PortForwardRecord {
  std::vector<std::string> methods;        // every call's method name ("CreateForward", ...), in order
  std::vector<pfv1::ForwardSpec> creates;  // every CreateForward, answered or not
  std::vector<std::uint64_t> deletes;
  std::vector<pfv1::ReportListenerReadyRequest> reports;
  std::vector<pfv1::Forward> forwards;      // as created, bound endpoints included
  std::vector<pfv1::UdpOpen> udp_opens;     // of the channels the participant opened
  std::vector<ClosedChannel> closed;        // connection channels the participant closed
  std::size_t udp_channels = 0;             // participant-opened UDP channels accepted
};

class PortForwardAgent final : public std::enable_shared_from_this<PortForwardAgent> {
  struct PassKey {};

 public:
  static std::shared_ptr<PortForwardAgent> create(const base::Executor& executor,
                                                  PortForwardAgentOptions options = {});
  PortForwardAgent(PassKey, const base::Executor& executor, PortForwardAgentOptions options);
  ~PortForwardAgent();

  static std::span<const std::string_view> channel_types();

  // Serves a channel of one of its types; hands any other back undecided.
  std::optional<virtualdesktop::transport::IncomingChannel> serve(virtualdesktop::transport::IncomingChannel incoming);

  PortForwardRecord record() const;
  // Until `done` holds for the record; the caller bounds the wait.
  base::Task<void> wait_until(std::function<bool(const PortForwardRecord&)> done) const;

 private:
  struct Forward;
  using Channel = virtualdesktop::transport::Channel;

  template <typename F>
  void change(F&& f);
  std::shared_ptr<Forward> forward(std::uint64_t id) const;
  // Changes the machine's record of `forward` and, while it is still the
  // forward of its id, announces it.
  template <typename F>
  void update(const std::shared_ptr<Forward>& forward, F&& f);
  // Sends each announced forward's record as it is when its turn comes, so
  // the last one sent is the latest.
  static base::Task<void> announce(std::weak_ptr<PortForwardAgent> weak, base::Receiver<std::uint64_t> ids);

  static base::Task<void> serve_control(std::shared_ptr<PortForwardAgent> self, Channel channel);
  static base::Task<void> serve_service(std::shared_ptr<PortForwardAgent> self, Channel channel);
  static base::Task<void> serve_local_channel(std::shared_ptr<PortForwardAgent> self,
                                              virtualdesktop::transport::IncomingChannel incoming);
  base::Task<std::optional<::marquen::norla::rpc::v1::CallResult>> answer(
      const ::marquen::norla::rpc::v1::Call& call, const std::shared_ptr<virtualdesktop::transport::Connection>& c);
  // Listens for a remote forward; the bound endpoint, or nothing.
  std::optional<pfv1::Endpoint> listen_remote(const std::shared_ptr<virtualdesktop::transport::Connection>& c,
                                              std::uint64_t id, const std::shared_ptr<Forward>& forward);
  // Opens, announces and relays one connection or flow of a remote forward.
  template <typename Open, typename Relay>
  static base::Task<void> open_remote(std::shared_ptr<PortForwardAgent> self, std::weak_ptr<Forward> forward,
                                      std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                      std::string_view type, Open open, Relay relay);

  const base::Executor executor_;
  const PortForwardAgentOptions options_;

  mutable std::mutex mu_;
  PortForwardRecord record_;
  base::WatchSender<std::uint64_t> changes_{0};
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Forward>>> forwards_;
  std::vector<virtualdesktop::transport::ChannelSender> controls_;
  base::Sender<std::uint64_t> announcements_;
};

}  // namespace norla::testing::agent
