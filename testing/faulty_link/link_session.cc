/*
 * Runs a whole desktop session across an emulated link inside one process: the machine's agent on
 * one side, the device service and the client on the other. start builds both sides, connect signs
 * in and waits until the session is ready, and after that type, send and paste_machine_copy act on
 * it. Events of the session collect in LoopEvents, where waiting callers search them, while the
 * connection's own steps come through a separate channel. Sockets belong to the side the calling
 * thread has entered when they are made, so the order of enter calls matters throughout. The
 * remaining helpers make, send and digest test data so that both ends can be compared by SHA-256.
 */
#include "testing/faulty_link/link_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/connection/service_steps.h"
#include "app/controller/backends.h"
#include "app/controller/testing/signed_in_project.h"
#include "base/version.h"
#include "http/connector.h"
#include "platform/fuse/file_mount.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"

namespace norla::testing::faulty_link {

namespace {

using namespace std::chrono_literals;
using link::Side;
namespace controller = app::controller;
namespace ce = controller::connection_event;
namespace se = desktop::session::seamless_event;
namespace he = desktop::session::host_event;

constexpr std::string_view kProject = "project-1";
// start registers the machine under this id and connect asks for it, so both must use the same
// value.
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";

// Two lower-case digits a byte, high half first: 0xA3 gives "a3" and 0x0F gives "0f".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The receive limit of 60 seconds also bounds accept on a listening socket, so a peer that never
// comes cannot hang a test. The caller closes the descriptor.
int tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Tells which port the kernel chose after a bind to port 0.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

}  // namespace

sockaddr_in socket_address(std::string_view ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(ip).c_str(), &a.sin_addr);
  return a;
}

// Calls the watcher first and records the event after, so a waiter that finds an event knows the
// watcher has already seen it.
void LoopEvents::add(std::shared_ptr<controller::SeamlessEvent> e) {
  std::function<void(const controller::SeamlessEvent&)> watch;
  {
    std::lock_guard lock(mu_);
    // The watcher is copied under the lock and called without it, so it may itself call on_event
    // or wait_for without deadlock.
    watch = watch_;
  }
  if (watch) watch(*e);
  std::lock_guard lock(mu_);
  events_.push_back({Clock::now(), std::move(e)});
  cv_.notify_all();
}

// Searches the whole record from its start at each wake, so an event that came before the call
// counts too, unless it is older than since. A limit of zero just checks what is already there.
// pick runs with the lock held and must not call back into this object.
std::optional<Clock::time_point> LoopEvents::wait_for(const std::function<bool(const controller::SeamlessEvent&)>& pick,
                                                      Clock::duration limit, Clock::time_point since) {
  std::unique_lock lock(mu_);
  std::optional<Clock::time_point> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& e : events_) {
      if (e.at >= since && pick(*e.event)) {
        found = e.at;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Replaces the watcher. An add that has already copied the old one may still call it after this
// returns.
void LoopEvents::on_event(std::function<void(const controller::SeamlessEvent&)> watch) {
  std::lock_guard lock(mu_);
  watch_ = std::move(watch);
}

// A file that cannot be opened gives the error with no bytes and an empty digest. When a read
// fails midway, bytes and digest cover the part read until then, so look at the error before
// comparing digests.
ReadResult read_file(const std::string& path, std::atomic<std::uint64_t>* progress) {
  ReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  virtualdesktop::filetransfer::Sha256Stream sha;
  std::vector<std::uint8_t> buf(1 << 17);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      r.error = errno;
      break;
    }
    if (n == 0) break;
    sha.update(std::span(buf).first(static_cast<std::size_t>(n)));
    r.bytes += static_cast<std::uint64_t>(n);
    // Another thread may poll this running total, for instance to cut the link once an eighth of
    // the file is read.
    if (progress) progress->store(r.bytes);
  }
  ::close(fd);
  r.sha256_hex = hex(sha.finish());
  return r;
}

base::Result<std::unique_ptr<LinkSession>, std::string> LinkSession::start(link::LinkOptions options) {
  // Owned from the start, so an early return runs the destructor, which copes with members that
  // were never set.
  std::unique_ptr<LinkSession> s(new LinkSession());
  auto made = link::Link::start(options);
  if (!made) return base::make_unexpected(made.error());
  s->link_ = std::move(*made);
  {
    // The agent's stack and runtime are made while this thread is on the agent's side; the guard
    // ends with the block, before the client's side is entered.
    auto inside = s->link_->enter(Side::agent);
    auto stack = virtualdesktop::peer::NativeStack::start({.use_loopback = true});
    if (!stack) return base::make_unexpected(stack.error().text);
    s->agent_stack_ = *stack;
    s->agent_runtime_ = std::make_unique<base::Runtime>(base::Runtime::Options{.workers = 2});
    norla::testing::agent::AgentOptions agent_options;
    // A fixed seed gives the agent the same machine key in each run.
    agent_options.machine_key_seed.fill(7);
    agent_options.desktop.emplace();
    agent_options.port_forward.emplace();
    s->agent_ =
        norla::testing::agent::Agent::create(s->agent_runtime_->executor(), s->agent_stack_, std::move(agent_options));
  }
  // From here to the end of start this thread is on the client's side, where the device service is
  // made too.
  auto inside = s->link_->enter(Side::client);
  auto stack = virtualdesktop::peer::NativeStack::start({.use_loopback = true});
  if (!stack) return base::make_unexpected(stack.error().text);
  s->client_stack_ = *stack;
  s->runtime_ = std::make_unique<base::Runtime>(base::Runtime::Options{.workers = 2});
  s->service_ = std::make_unique<norla_testing::DeviceService>(s->agent_);
  // The service must know the machine by the agent's real key, since connect passes that same key
  // to the connection.
  s->service_->add_standin_machine(std::string(kMachine), s->agent_->machine_key());
  auto connector = http::build_http_client(s->runtime_->executor(), {base::Bytes::copy_from(s->service_->ca_pem())},
                                           {}, base::kUserAgent);
  if (!connector) return base::make_unexpected(connector.error().text());
  s->http_ = connector->http;
  // Process id and clock ticks together keep sessions of parallel or repeated runs in separate
  // directories.
  s->dir_ = (std::filesystem::temp_directory_path() / ("faulty-link-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(Clock::now().time_since_epoch().count())))
                .string();
  std::filesystem::create_directories(s->dir_);
  s->files_ = desktop::seamless::RemoteFileRoad::start(s->runtime_->executor(),
                                                       {s->dir_ + "/run/files", s->dir_ + "/cache"},
                                                       platform::fuse::mount_files);
  return s;
}

// The order matters. The session is told to leave and the pasted files are let go while the
// runtimes still run; then both runtimes are shut down, and only after that are the objects their
// tasks may use released. The link goes after the stacks that have sockets on it. Most steps test
// for null because start may have stopped halfway.
LinkSession::~LinkSession() {
  if (host_events_) host_events_->send_now(he::Leave{});
  host_events_.reset();
  pasted_.clear();
  // Closed before the runtime it was started on, and before the directory that holds its mount
  // point is deleted.
  if (files_) desktop::seamless::RemoteFileRoad::close(files_, 10s);
  if (agent_) agent_->stop();
  service_.reset();
  if (runtime_) runtime_->shutdown(3s);
  if (agent_runtime_) agent_runtime_->shutdown(3s);
  connection_events_.reset();
  http_.reset();
  canvases_.reset();
  agent_.reset();
  runtime_.reset();
  agent_runtime_.reset();
  client_stack_.reset();
  agent_stack_.reset();
  link_.reset();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// The time returned runs from before the sign-in until the session is ready. The limit bounds only
// the wait for readiness, not the sign-in.
base::Result<Clock::duration, std::string> LinkSession::connect(std::chrono::seconds limit) {
  const auto asked = Clock::now();
  auto inside = link_->enter(Side::client);
  auto project = controller::testing::signed_in_project(http_, service_->base_url(), runtime_->clock().now(),
                                                        std::string(kProject));
  controller::RuntimeSessionTasks tasks(
      runtime_->executor(), app::connection::native_session_services(runtime_->executor(), client_stack_, nullptr));
  auto [events_tx, events_rx] = base::unbounded<controller::ConnectionEvent>();
  auto [host_tx, host_rx] = base::unbounded<controller::HostEvent>();
  connection_events_ = std::move(events_rx);
  // Kept so that type and send can reach the connection; until this is set, send drops what it is
  // given.
  host_events_ = host_tx;
  canvases_ = tasks.make_canvases();
  // The event callback holds its own copy of loop_ rather than this, so it does not reach into the
  // session object. The connection goes on after the local tasks object is gone.
  tasks.start_desktop_connection(controller::DesktopConnectionStart{
      project, std::string(kMachine), norla_testing::DeviceServiceOptions{}.user_id, agent_->machine_key(), canvases_,
      [loop = loop_](std::shared_ptr<controller::SeamlessEvent> e) { loop->add(std::move(e)); }, std::move(events_tx),
      std::move(host_rx)});
  if (!loop_->wait_for([](const auto& e) { return std::holds_alternative<se::SessionReady>(e); }, limit)) {
    // On a timeout the steps seen so far go into the error, for example "the connection said:
    // Connecting Retrying".
    std::string steps;
    for (const auto& step : connection_steps()) steps += " " + step;
    return base::make_unexpected("the session did not become ready; the connection said:" + steps);
  }
  return Clock::now() - asked;
}

// Sends a press and a release for each character, each with its own sequence number, so "ab" takes
// four numbers in a row. The character code serves as the keysym, which holds for printable ASCII:
// 'a' is 97 in both.
void LinkSession::type(const std::string& text) {
  for (char c : text) {
    for (bool pressed : {true, false}) {
      desktop::session::iv1::ClientMessage m;
      m.set_key({.input_seq = ++input_seq_, .pressed = pressed, .keysym = static_cast<std::uint32_t>(c),
                 .window_id = 1});
      send(he::Input{std::move(m)});
    }
  }
}

void LinkSession::send(controller::HostEvent event) {
  if (host_events_) host_events_->send_now(std::move(event));
}

// Takes what waits in the channel without blocking and appends it to steps_, so each call returns
// the full history and not just the news.
std::vector<std::string> LinkSession::connection_steps() {
  static const char* const kNames[] = {"Connecting", "Connected", "Retrying", "Failed", "Ended"};
  while (connection_events_) {
    auto e = connection_events_->try_recv();
    if (!e) break;
    if (std::holds_alternative<ce::Session>(*e)) continue;
    // The names are picked by the alternative's position in the event variant, so a change of that
    // order must be made in kNames as well.
    std::string step = kNames[e->index()];
    if (const auto* failed = std::get_if<ce::Failed>(&*e)) step += ": " + failed->error.text;
    steps_.push_back(std::move(step));
  }
  return steps_;
}

// Makes the machine copy files, waits for the offer to reach the client, pastes it there and
// returns the local path of the first file listed. Each stage has its own error text, so a failure
// tells how far the copy got.
base::Result<std::string, std::string> LinkSession::paste_machine_copy(
    const std::shared_ptr<::testing_agent::FileOfferAgent>& files) {
  // The machine offers files once the participant's file channels are up,
  // and the session passes a copy on once reading is allowed.
  for (auto until = Clock::now() + 60s; !agent_->latest_files() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  if (!agent_->latest_files()) return base::make_unexpected(std::string("the session never took files"));
  if (!loop_->wait_for(
          [](const auto& e) {
            const auto* access = std::get_if<se::ClipboardAccess>(&e);
            return access && access->read_allowed;
          },
          60s)) {
    return base::make_unexpected(std::string("the session never allowed reading its clipboard"));
  }
  // Taken before the copy, so the wait below passes over clipboard events of earlier copies.
  const auto copied_at = Clock::now();
  agent_->desktop()->clipboard()->copy({{"text/plain", "the machine's files"}}, files);
  std::optional<desktop::session::SessionOfferFiles> offered;
  (void)loop_->wait_for(
      [&](const auto& e) {
        const auto* copied = std::get_if<se::ClipboardEvent>(&e);
        if (!copied || !copied->prepared.files) return false;
        // The predicate also carries the offer out: it runs on this thread inside wait_for, so the
        // plain local variable needs no lock of its own.
        offered = copied->prepared.files;
        return true;
      },
      120s, copied_at);
  if (!offered) return base::make_unexpected(std::string("the machine's copy did not arrive"));
  auto pasted = files_->files_of(*offered, false);
  if (!pasted) return base::make_unexpected(std::string("the copy does not fit local files"));
  // Holds the pasted files until the session is destroyed, as the caller reads the returned path
  // after this function has ended.
  pasted_.push_back(pasted);
  std::promise<std::optional<std::vector<std::uint8_t>>> listed;
  // The callback refers to the local promise, which stays alive because the next line blocks until
  // the callback has set it.
  pasted->file_list(++pastes_, false, [&](std::optional<std::vector<std::uint8_t>> uris) { listed.set_value(uris); });
  auto uris = listed.get_future().get();
  if (!uris) return base::make_unexpected(std::string("the paste was refused"));
  const std::string text(uris->begin(), uris->end());
  const auto at = text.find("file://");
  if (at == std::string::npos) return base::make_unexpected("the paste gave no path: " + text);
  const auto end = text.find_first_of("\r\n", at);
  return text.substr(at + 7, end - at - 7);
}

// Listens before the constructor returns, so a client may connect at once. The server belongs to
// the side the constructing thread is on, and a worker takes a single connection and digests it
// until the peer stops sending.
DigestServer::DigestServer() : fd_(tcp_socket()) {
  auto a = socket_address("0.0.0.0", 0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 1);
  port_ = port_of(fd_);
  result_ = std::async(std::launch::async, [fd = fd_] {
    std::pair<std::string, std::uint64_t> out;
    // Returns without a connection after the socket's 60 seconds or when the destructor shuts the
    // socket down; the result is then an empty digest and a count of 0.
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return out;
    virtualdesktop::filetransfer::Sha256Stream sha;
    std::vector<std::uint8_t> buf(1 << 16);
    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
      sha.update(std::span(buf).first(static_cast<std::size_t>(n)));
      out.second += static_cast<std::uint64_t>(n);
    }
    ::close(c);
    out.first = hex(sha.finish());
    return out;
  });
}

DigestServer::~DigestServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // The worker must be done before the descriptor is closed, or its number could be reused under
  // it. The future is no longer valid once its result has been taken.
  if (result_.valid()) result_.wait();
  ::close(fd_);
}

// The port is free on the calling thread's side, so enter the side that will listen first. Nothing
// reserves it after the return.
std::uint16_t free_port() {
  const int fd = tcp_socket();
  auto a = socket_address("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::uint16_t port = port_of(fd);
  ::close(fd);
  return port;
}

// Keeps trying to connect, as the listener may come up only after a setting has crossed the link.
// The limit covers connecting, not sending.
bool send_stream(std::uint16_t port, const std::vector<char>& bytes, std::chrono::seconds limit,
                 std::string_view ip) {
  int fd = -1;
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    // Each attempt gets a new socket, because one whose connect failed cannot be relied on for
    // another try.
    fd = tcp_socket();
    auto at = socket_address(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) break;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ok = n > 0;
    // write may take only part of the data, so the next round goes on from what was accepted.
    if (ok) at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The far end's close tells that it has taken everything.
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
  ::close(fd);
  // True means the socket accepted all bytes; whether they arrived whole is for the receiver's
  // count and digest to show.
  return ok;
}

// The same seed gives the same bytes, so a run can be repeated. One is added to the seed because a
// state of zero, which seed 0 would give, stays zero through the shifts.
std::vector<char> stream_bytes(std::size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x);
  }
  return bytes;
}

// Gives the same hex form as DigestServer and read_file, so the strings compare directly.
std::string sha256_of(const std::vector<char>& bytes) {
  virtualdesktop::filetransfer::Sha256Stream sha;
  sha.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hex(sha.finish());
}

}  // namespace norla::testing::faulty_link
