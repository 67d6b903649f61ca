#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "api/create_peerconnection_factory.h"
#include <nss.h>
#include <srtp2/srtp.h>

#include "api/task_queue/default_task_queue_factory.h"
#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "system_wrappers/include/clock.h"
#include "base/log.h"
#include "pc/srtp_session.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "virtualdesktop/peer/lanes.h"
#include "virtualdesktop/shared_port/udp_buffers.h"
#include "virtualdesktop/peer/native_stack_core.h"

namespace virtualdesktop::peer {

namespace {

constexpr std::string_view kTarget = "virtualdesktop_transport::native";

// The SCTP receive window each association announces (see SessionSctpSockets).
constexpr std::size_t kSctpReceiveWindowBytes = 1024 * 1024;
static_assert(kSctpReceiveWindowBytes >= 16 * kMaxLaneMessage);

// The stack's own warnings and errors, at debug level in our log; nothing
// goes to the standard error stream.
class StackLogSink final : public rtc::LogSink {
 public:
  using rtc::LogSink::OnLogMessage;
  void OnLogMessage(const std::string& message) override {
    std::string_view text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    base::log::debug(kTarget, "stack log", {{"text", text}});
  }
};

void set_up_process_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    // With a sink registered every statement of the stack formats its text
    // (a tenth of the network thread): only when the text has somewhere to go.
    if (base::log::enabled(base::log::Level::debug, kTarget)) {
      // Never released: the stack may log until the process ends.
      static auto* sink = new StackLogSink();
      rtc::LogMessage::AddLogToStream(sink, rtc::LS_WARNING);
    }
    rtc::InitializeSSL();
    // libsrtp's ciphers each open an NSS context and shut it down with their
    // session. With no other context open, NSS is set up and torn down each
    // time, its crypto module loaded and unloaded: 1-1.6 ms for each of the
    // SRTP sessions every DTLS handshake sets up, on the network thread
    // between the handshake and the SCTP association. A context held for the
    // process's life leaves theirs a count (and halves libsrtp's start below).
    // Without it they only cost more. Let go at exit, when NSS goes once the
    // last session's context has.
    static NSSInitContext* nss = nullptr;
    nss = NSS_InitContext("", "", "", "", nullptr,
                          NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                              NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    if (nss) std::atexit([] { (void)NSS_ShutdownContext(nss); });
    // The stack starts libsrtp when a connection's DTLS handshake ends and
    // stops it when the last connection goes: each time (on the network
    // thread, in the middle of a join) its crypto loads and unloads shared
    // libraries. Started once here instead, for the process's life.
    if (srtp_init() == srtp_err_status_ok) cricket::ProhibitLibsrtpInitialization();
  });
}

// The SCTP association of every peer connection, as the stack makes it but
// with our receive window. The window bounds what one association has in
// flight: 1 MiB carries about 20 MB/s at a 50 ms round trip. Where the
// network thread is the limit (loopback) the whole window waits in socket
// buffers ahead of an interactive message, and on a slow lossy link a
// larger window queues more in the link ahead of datagrams that may not
// wait: 2 MiB doubled a 50 ms link's bulk (16 to 32 MB/s) but doubled a
// lane's round trip under bulk load on loopback (22 to 42 ms) and made a
// forwarded UDP flow on a poor link lose up to six times what the link
// lost. It is far above the largest message we take (`kMaxLaneMessage`).
class SessionSctpSockets final : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions ours = options;
    ours.max_receiver_window_buffer_size = kSctpReceiveWindowBytes;
    return dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(observer), ours);
  }
};

class SessionSctpTransports final : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit SessionSctpTransports(rtc::Thread* network) : network_(network) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* transport) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, transport, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<SessionSctpSockets>());
  }

 private:
  rtc::Thread* network_;
};

}  // namespace

rtc::AsyncPacketSocket* NativeSocketFactory::CreateUdpSocket(const rtc::SocketAddress& address,
                                                             uint16_t min_port, uint16_t max_port) {
  auto* socket = rtc::BasicPacketSocketFactory::CreateUdpSocket(address, min_port, max_port);
  if (!socket) return nullptr;
  shared_port::UdpBuffers given;
  (void)socket->SetOption(rtc::Socket::OPT_RCVBUF, shared_port::kSessionUdpBufferBytes);
  (void)socket->SetOption(rtc::Socket::OPT_SNDBUF, shared_port::kSessionUdpBufferBytes);
  if (socket->GetOption(rtc::Socket::OPT_RCVBUF, &given.receive) != 0) given.receive = 0;
  if (socket->GetOption(rtc::Socket::OPT_SNDBUF, &given.send) != 0) given.send = 0;
  shared_port::note_udp_buffers(given);
  return socket;
}

bool StackLink::post(absl::AnyInvocable<void() &&> task) {
  std::lock_guard lock(mu_);
  if (!signaling_) return false;
  signaling_->PostTask(std::move(task));
  return true;
}

bool StackLink::on_signaling_thread() const {
  std::lock_guard lock(mu_);
  return signaling_ && signaling_->IsCurrent();
}

NativeStack::Core::Core(NativeStackOptions options, NativeSocketFactoryMaker maker)
    : options_(options), link_(std::make_shared<StackLink>()) {
  link_->make_socket_factory = std::move(maker);
  link_->network_ignore_mask = options_.use_loopback ? 0 : rtc::kDefaultNetworkIgnoreMask;
}

bool NativeStack::Core::start() {
  set_up_process_once();
  network_ = rtc::Thread::CreateWithSocketServer();
  worker_ = rtc::Thread::Create();
  network_->SetName("marquen-rtc-network", nullptr);
  worker_->SetName("marquen-rtc-worker", nullptr);
  if (!network_->Start() || !worker_->Start()) return false;
  // The signaling thread is the network thread. With the two apart, a DTLS
  // handshake failure makes the stack check a weak pointer of the peer
  // connection on the network thread and then invalidate it on the
  // signaling thread when the peer connection goes, which its debug checks
  // (on in this build) end the process for: any peer could crash us with a
  // bad certificate. On one thread every such check holds, and a data
  // channel's send needs no blocking hop between the two.
  signaling_ = network_.get();

  network_->BlockingCall([this] {
    network_manager_ = std::make_unique<rtc::BasicNetworkManager>(network_->socketserver());
  });

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = network_.get();
  deps.worker_thread = worker_.get();
  deps.signaling_thread = signaling_;
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.sctp_factory = std::make_unique<SessionSctpTransports>(network_.get());
  factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory_) return false;

  webrtc::PeerConnectionFactoryInterface::Options factory_options;
  factory_options.network_ignore_mask = link_->network_ignore_mask;
  factory_->SetOptions(factory_options);

  std::lock_guard lock(link_->mu_);
  link_->factory = factory_.get();
  link_->network_manager = network_manager_.get();
  link_->network_thread = network_.get();
  link_->signaling_ = signaling_;
  return true;
}

void NativeStack::Core::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (signaling_ && signaling_->IsCurrent()) {
    // The stack cannot wait for its own thread to end.
    std::abort();
  }
  {
    std::lock_guard lock(link_->mu_);
    link_->signaling_ = nullptr;
  }
  if (signaling_) {
    // Whatever was posted before the link went dark runs first; then every
    // peer connection still open is closed while the stack still runs.
    signaling_->BlockingCall([this] {
      link_->drain();
      link_->factory = nullptr;
      factory_ = nullptr;
    });
  }
  if (network_ && network_manager_) {
    network_->BlockingCall([this] {
      link_->network_manager = nullptr;
      network_manager_.reset();
    });
  }
  if (worker_) worker_->Stop();
  if (network_) network_->Stop();
}

NativeStack::Core::~Core() { stop(); }

NativeStack::NativeStack(std::unique_ptr<Core> core) : core_(std::move(core)) {}

NativeStack::~NativeStack() = default;

base::Result<std::shared_ptr<NativeStack>, NativeError> start_native_stack(
    NativeStackOptions options, NativeSocketFactoryMaker maker) {
  auto core = std::make_unique<NativeStack::Core>(options, std::move(maker));
  if (!core->start()) {
    return base::make_unexpected(
        NativeError{NativeError::Kind::unavailable, "the WebRTC stack cannot start"});
  }
  return std::make_shared<NativeStack>(std::move(core));
}

base::Result<std::shared_ptr<NativeStack>, NativeError> NativeStack::start(
    NativeStackOptions options) {
  return start_native_stack(options, [](rtc::SocketFactory* sockets) {
    return std::make_unique<NativeSocketFactory>(sockets);
  });
}

}  // namespace virtualdesktop::peer
