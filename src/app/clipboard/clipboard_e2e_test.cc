// The clipboard from end to end: the program's session against the agent
// stand-in in a private network namespace, the real X clipboard on the test
// display, xclip as the local program that copies and pastes (text, images,
// and files as a file manager copies them, which the agent stores and
// checks against sha256sum of the sources).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "app/clipboard/session_clipboards.h"
#include "app/connection/service_steps.h"
#include "app/controller/backends.h"
#include "app/testing/loopback_ports.h"
#include "app/testing/standins.h"
#include "app/testing/temp_dir.h"
#include "base/base64.h"
#include "base/race.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "desktop/signin/oidc/provider_http.h"
#include "desktop/native/remote_files/file_road.h"
#include "platform/fuse/file_mount.h"
#include "desktop/native/native_formats/testing/png_fixtures.h"
#include "platform/x11data/data_thread.h"
#include "testing/agent/agent.h"
#include "testing/agent/desktop_scene.h"
#include "testing/agent/file_offer_agent.h"
#include "testing/service/device_service.h"

namespace app::clipboard {
namespace {

using namespace std::chrono_literals;
using norla::testing::agent::Agent;
using norla::testing::agent::ReceivedClipboard;
namespace ce = controller::connection_event;
namespace se = desktop::session::seamless_event;
namespace peer = virtualdesktop::peer;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";

// The standard output of a shell command. Local programs are no children
// of the client: the command inherits none of this process's descriptors,
// which would hold the client's sockets and files open past their end.
std::string run(const std::string& command) {
  std::string out;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned == 0) {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipe[0]);
  return out;
}

// Containers and some machines give no FUSE device: the session's files are
// then downloaded.
bool fuse_usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

std::string sha256sum(const std::string& path) { return run("sha256sum '" + path + "'").substr(0, 64); }

std::string random_png(std::uint32_t w, std::uint32_t h) {
  std::mt19937 gen(5);
  std::vector<std::vector<std::uint8_t>> rows(h, std::vector<std::uint8_t>(w * 4));
  for (auto& r : rows) {
    for (auto& b : r) b = static_cast<std::uint8_t>(gen());
  }
  auto png = desktop::native::native_formats::testing::encode_png(w, h, PNG_COLOR_TYPE_RGBA, 8, rows);
  return std::string(png.begin(), png.end());
}

// What reaches the event loop from the session and the native clipboard.
using LoopItem = std::variant<std::shared_ptr<controller::SeamlessEvent>, ClipboardEvent>;

class LoopQueue {
 public:
  void add(LoopItem item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  std::optional<LoopItem> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LoopItem> items_;
};

class ClipboardEndToEnd : public ::testing::Test {
 protected:
  // The client's records, shown when a case fails.
  base::testing::LogCapture log_{base::log::Level::info};

  void SetUp() override {
    auto thread = platform::x11data::DataThread::start();
    ASSERT_TRUE(thread) << thread.error();
    x11_ = std::move(*thread);
    norla::testing::agent::AgentOptions options;
    options.machine_key_seed.fill(7);
    options.desktop.emplace();
    if (port_forward_) options.port_forward.emplace();
    auto standins = testing::Standins::start(machine_.executor(), std::move(options), kMachine);
    ASSERT_TRUE(standins) << standins.error();
    standins_ = std::move(*standins);
  }
  void TearDown() override {
    if (HasFailure()) log_.dump();
    clipboards_.reset();
    desktop::native::RemoteFileRoad::close(files_, std::chrono::seconds(10));
    standins_.stop();
    runtime_.shutdown(2s);
    machine_.shutdown(2s);
    standins_ = {};
    x11_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Connects as the controller does and routes the session's clipboard
  // events as the event loop does; the session's window has the focus. The
  // session's copied files are mounted, or downloaded when `mount` is false.
  void connect(bool mount = true) {
    std::filesystem::create_directories(dir_);
    platform::fuse::Mounter mounter = platform::fuse::mount_files;
    if (!mount || !fuse_usable()) mounter = [](const std::string&, auto) -> platform::fuse::MountResult {
      return base::make_unexpected(std::string("mounting is off"));
    };
    places_ = {dir_ + "/run/files", dir_ + "/cache"};
    files_ = desktop::native::RemoteFileRoad::start(runtime_.executor(), places_, mounter);
    ASSERT_EQ(files_->mounted(), mount && fuse_usable());
    auto project = standins_.project(runtime_.clock().now(), kProject);
    controller::RuntimeSessionTasks tasks(runtime_.executor(),
                                          connection::native_session_services(runtime_.executor(), standins_.stack,
                                                                              nullptr));
    auto [events_tx, events_rx] = base::unbounded<controller::ConnectionEvent>();
    auto [host_tx, host_rx] = base::unbounded<controller::HostEvent>();
    connection_events_ = std::move(events_rx);
    host_events_ = host_tx;
    controller::DesktopConnectionStart start{
        project,
        std::string(kMachine),
        norla_testing::DeviceServiceOptions{}.user_id,
        standins_.agent->machine_key(),
        tasks.make_canvases(),
        [loop = loop_](std::shared_ptr<controller::SeamlessEvent> e) { loop->add(std::move(e)); },
        std::move(events_tx),
        std::move(host_rx)};
    tasks.start_desktop_connection(std::move(start));

    clipboards_.emplace(start_clipboard_bridge(x11_.get(), runtime_.executor(),
                                               [loop = loop_](ClipboardEvent e) { loop->add(std::move(e)); }, files_),
                        SessionClipboards::Sessions{
                            [](const std::string&) { return false; },
                            [this](const std::string&, controller::HostEvent e) { host_events_.send_now(std::move(e)); },
                            [this] { host_events_.send_now(desktop::session::host_event::ResetClipboard{}); }});
    clipboards_->session_focus(std::string(kMachine), true);
  }

  // Runs the event loop's clipboard routing until `done` holds or `limit`
  // passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const std::string m(kMachine);
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      auto item = loop_->next(100ms);
      if (!item) continue;
      if (auto* native = std::get_if<ClipboardEvent>(&*item)) {
        clipboards_->local_event(*native);
        continue;
      }
      auto& event = *std::get<0>(*item);
      if (auto* access = std::get_if<se::ClipboardAccess>(&event)) {
        clipboards_->session_access(m, access->read_allowed, access->write_allowed);
      } else if (std::holds_alternative<se::ClipboardOfferEvent>(event) ||
                 std::holds_alternative<se::ClipboardEvent>(event)) {
        clipboards_->session_event(m, std::move(event));
      } else if (auto* rows = std::get_if<se::Transfers>(&event)) {
        transfers_ = rows->transfers;
      } else if (auto* reach = std::get_if<se::Reachability>(&event)) {
        reachable_ = reach->reachable;
      } else if (std::holds_alternative<se::Ended>(event)) {
        // The loop lets the session's clipboard go with it.
        clipboards_->session_ended(m);
        ended_ = true;
      }
    }
    return done();
  }

  std::optional<::marquen::norla::filetransfer::v1::FileTransferOffer> offered_files() {
    for (const auto& r : standins_.agent->desktop()->clipboard()->received()) {
      if (r.file_offer) return r.file_offer;
    }
    return std::nullopt;
  }

  // A file of `size` random bytes in a folder of the test's own.
  std::string file(const std::string& name, std::size_t size) {
    std::mt19937 gen(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A shell command run beside the loop, which keeps routing meanwhile.
  std::string run_pumping(const std::string& command, std::chrono::seconds limit = 120s) {
    auto done = std::async(std::launch::async, [command] { return run(command); });
    pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, limit);
    return done.get();
  }

  // The local paths of a paste in the `target` form.
  std::vector<std::string> paste_paths(const std::string& target) {
    const std::string uris = xclip_paste(target);
    std::vector<std::string> paths;
    for (std::size_t at = 0; (at = uris.find("file://", at)) != std::string::npos;) {
      const auto end = uris.find_first_of("\r\n", at);
      const std::string uri = uris.substr(at, end - at);
      paths.push_back(uri.substr(uri.find('/', 7)));
      at = end;
    }
    return paths;
  }

  // The machine copies the files of `machine_files` with a line of text.
  void machine_copies(const std::shared_ptr<testing_agent::FileOfferAgent>& machine_files) {
    auto& machine = *standins_.agent;
    // Once the session's clipboard is up: a local copy reaches the machine.
    const auto before = machine.desktop()->clipboard()->received().size();
    xclip_copy("UTF8_STRING", "a local copy first");
    auto arrived = [&] { return machine.latest_files() && machine.desktop()->clipboard()->received().size() > before; };
    ASSERT_TRUE(pump_until(arrived, 60s))
        << (machine.latest_files() ? "the machine received no clipboard" : "no participant has files");
    machine.desktop()->clipboard()->copy({{"text/plain", "the machine's files"}}, machine_files);
    // Ours once it lists the text beside the files (an earlier local copy
    // of files may still be there).
    ASSERT_TRUE(pump_until(
        [&] {
          const auto targets = run("timeout 5 xclip -selection clipboard -o -t TARGETS 2>/dev/null");
          return targets.find("text/uri-list") != std::string::npos && targets.find("UTF8_STRING") != std::string::npos;
        },
        60s));
  }

  std::shared_ptr<desktop::native::RemoteFileRoad> files_;
  desktop::native::FileRoadPlaces places_;

  // The agent's record of the participant's offer that carries `type`.
  std::optional<ReceivedClipboard> received_with(const std::string& type) {
    auto all = standins_.agent->desktop()->clipboard()->received();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->complete() && (it->formats.count(type) || it->failures.count(type))) return *it;
    }
    return std::nullopt;
  }

  // Copies `bytes` locally as `target` with xclip, which keeps serving them.
  void xclip_copy(const std::string& target, const std::string& bytes) {
    const std::string name = ::testing::TempDir() + "/clip-" + std::to_string(copies_++);
    std::ofstream(name, std::ios::binary) << bytes;
    run("xclip -selection clipboard -t '" + target + "' -i " + name + " >/dev/null 2>&1");
  }

  // Reads the local clipboard as `target` while the loop keeps running.
  std::string xclip_paste(const std::string& target) {
    auto pasted = std::async(std::launch::async, [target] {
      return run("timeout 30 xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
    });
    pump_until([&] { return pasted.wait_for(0s) == std::future_status::ready; }, 40s);
    return pasted.get();
  }

  std::unique_ptr<platform::x11data::DataThread> x11_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2}};
  // The machine's stand-in works on threads of its own: its work is not
  // counted as the client's.
  base::Runtime machine_{base::Runtime::Options{.workers = 2}};
  testing::Standins standins_;
  std::shared_ptr<LoopQueue> loop_ = std::make_shared<LoopQueue>();
  base::Receiver<controller::ConnectionEvent> connection_events_;
  base::Sender<controller::HostEvent> host_events_;
  std::optional<SessionClipboards> clipboards_;
  std::vector<desktop::session::TransferProgress> transfers_;
  bool reachable_ = true;  // as the session last said
  bool ended_ = false;     // the session said it ended
  bool port_forward_ = false;  // the machine serves port forwarding too
  std::string dir_ = ::testing::TempDir() + "/clipboard-e2e-" + std::to_string(::getpid());
  int copies_ = 0;
};

TEST_F(ClipboardEndToEnd, LocalCopiesReachTheMachineAndTheMachinesCopyIsPastedLocally) {
  connect();

  // Text copied locally is read by the agent byte for byte, then a 5 MiB
  // image, which crosses the X clipboard in increments.
  const std::string text = "copied here: \xc3\xa9t\xc3\xa9 \xe2\x82\xac 42";
  xclip_copy("UTF8_STRING", text);
  ASSERT_TRUE(pump_until([&] { return received_with("text/plain").has_value(); }, 60s));
  auto got_text = *received_with("text/plain");
  EXPECT_TRUE(got_text.failures.empty()) << got_text.failures.begin()->second;
  EXPECT_EQ(got_text.formats["text/plain"], text);

  const std::string png = random_png(1400, 940);
  ASSERT_GT(png.size(), 5u * 1024 * 1024);
  xclip_copy("image/png", png);
  ASSERT_TRUE(pump_until([&] { return received_with("image/png").has_value(); }, 60s));
  auto got_png = *received_with("image/png");
  ASSERT_TRUE(got_png.formats.count("image/png")) << got_png.failures["image/png"];
  EXPECT_TRUE(got_png.formats["image/png"] == png) << got_png.formats["image/png"].size() << " bytes";

  // The machine copies HTML and text: both are pasted locally as they were.
  const std::string html = "<p>from the <b>machine</b></p>";
  const std::string plain = "from the machine";
  standins_.agent->desktop()->clipboard()->copy({{"text/html", html}, {"text/plain", plain}});
  ASSERT_TRUE(pump_until([&] { return run("timeout 5 xclip -selection clipboard -o -t TARGETS 2>/dev/null").find("text/html") != std::string::npos; }, 60s));
  EXPECT_EQ(xclip_paste("text/html"), html);
  EXPECT_EQ(xclip_paste("UTF8_STRING"), plain);
}

TEST_F(ClipboardEndToEnd, FilesCopiedLocallyReachTheMachineIntact) {
  connect();
  std::filesystem::create_directories(dir_);
  // One file a byte past a content piece, one small; a link is left out.
  const std::string big = file("big.bin", 262145);
  const std::string small = file("small.txt", 1000);
  std::filesystem::create_symlink(big, dir_ + "/link");
  const std::string list = dir_ + "/list";
  std::ofstream(list) << "copy\nfile://" << big << "\nfile://" << small << "\nfile://" << dir_ << "/link";
  run("xclip -selection clipboard -t x-special/gnome-copied-files -i '" + list + "' >/dev/null 2>&1");

  ASSERT_TRUE(pump_until([&] { return offered_files().has_value(); }, 60s));
  const auto offer = *offered_files();
  EXPECT_EQ(offer.entry_count, 2u);
  EXPECT_EQ(offer.total_size_bytes, 262145u + 1000u);
  auto files = standins_.agent->latest_files();
  ASSERT_TRUE(files);
  auto waited = runtime_.block_on(base::timeout(60s, files->receive_offer(offer)));
  ASSERT_TRUE(waited && *waited) << "the agent did not finish in time";
  auto& received = **waited;
  EXPECT_FALSE(received.failure) << received.failure->message;
  ASSERT_EQ(received.files.size(), 2u);
  EXPECT_EQ(received.files["big.bin"].size, 262145u);
  EXPECT_EQ(received.files["big.bin"].sha256_hex, sha256sum(big));
  EXPECT_EQ(received.files["small.txt"].sha256_hex, sha256sum(small));

  // The session's table reports the upload complete for the pages.
  EXPECT_TRUE(pump_until(
      [&] {
        return std::any_of(transfers_.begin(), transfers_.end(), [&](const auto& t) {
          return t.transfer_id == offer.transfer_id && t.phase == "complete" && t.done_bytes == 263145u;
        });
      },
      30s));
}

// The session's files through the mount, and downloaded where nothing
// mounts: the same pastes, the same bytes.
class MachineFilesEndToEnd : public ClipboardEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(MachineFilesEndToEnd, FilesCopiedOnTheMachineArePastedLocallyAsFiles) {
  const bool mounted = GetParam();
  if (mounted && !fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
  connect(mounted);
  // On the machine: a folder of 120 files and an empty one, and a large file
  // (smaller where it is downloaded within the paste's answer time).
  for (int i = 0; i < 120; ++i) file("machine/tree/f" + std::to_string(i) + ".txt", 37 * i + 1);
  file("machine/tree/empty", 0);
  const std::string big = file("machine/big.bin", static_cast<std::size_t>(mounted ? 32 : 1) << 20);
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-copy-1");
  ASSERT_TRUE(machine_files->add_folder(dir_ + "/machine"));
  machine_copies(machine_files);

  // Both top-level entries arrive as local paths in a private folder of
  // their own, at once when mounted.
  const auto asked = std::chrono::steady_clock::now();
  const auto paths = paste_paths("text/uri-list");
  const auto answered = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(paths.size(), 2u);
  const std::string folder = paths[0].substr(0, paths[0].rfind('/'));
  EXPECT_EQ(paths[0], folder + "/big.bin");
  EXPECT_EQ(paths[1], folder + "/tree");
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), mounted ? places_.mount_point : places_.cache_root);
  if (mounted) EXPECT_LT(answered, 1s) << "a mounted paste is answered before any byte is read";
  if (!mounted) {
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(run_pumping("sha256sum '" + paths[0] + "'").substr(0, 64), sha256sum(big));
  EXPECT_EQ(run_pumping("cp -r '" + paths[1] + "' '" + dir_ + "/copy' && diff -r '" + dir_ + "/machine/tree' '" + dir_ +
                        "/copy' && echo same"),
            "same\n");

  // The machine hears that the paste took every file, once all were read.
  ASSERT_TRUE(pump_until([&] { return !machine_files->seen().results.empty(); }, 30s));
  auto seen = machine_files->seen();
  // One paste, one transfer shown, and it ended: the copy's own offer,
  // which only names the files, is none.
  EXPECT_TRUE(pump_until([&] { return transfers_.size() == 1 && transfers_[0].phase == "complete"; }, 10s));
  for (const auto& t : transfers_) {
    EXPECT_EQ(t.transfer_id, seen.results[0].transfer_id) << t.transfer_id << " " << t.phase;
  }
  EXPECT_FALSE(seen.results[0].error);
  EXPECT_EQ(seen.results[0].file_ids.size(), 123u);
  EXPECT_TRUE(seen.results[0].skipped_file_ids.empty());

  // A second paste, in the desktop's form (a moment later: conversions by
  // one window in a row are one paste): mounted, a paste of its own, with
  // its own folder and its own offer at the machine; downloaded, the copy's
  // one download, whoever asks.
  pump_until([] { return false; }, 2s);
  const std::string gnome = xclip_paste("x-special/gnome-copied-files");
  EXPECT_EQ(gnome.rfind("copy\n", 0), 0u) << gnome;
  if (mounted) {
    EXPECT_EQ(gnome.find(folder + "/"), std::string::npos) << gnome;
    EXPECT_EQ(machine_files->seen().offers_again.size(), 2u);
  } else {
    EXPECT_NE(gnome.find(folder + "/"), std::string::npos) << gnome;
    EXPECT_EQ(machine_files->seen().offers_again.size(), 1u);
  }
  EXPECT_EQ(seen.results[0].transfer_id, machine_files->seen().offers_again[0]);

  // After the end nothing is left: no mount, no folder (once a download
  // still running stops).
  const auto ended = files_->ended();
  clipboards_.reset();
  files_.reset();
  // (A download may hold it while it makes its folder.)
  EXPECT_TRUE(pump_until([&] { return ended.wait_for(0s) == std::future_status::ready; }, 30s))
      << "the road ends with its owner";
  EXPECT_FALSE(std::filesystem::exists(places_.cache_root)) << run("find '" + places_.cache_root + "' | head -5");
  EXPECT_FALSE(platform::fuse::is_mounted(places_.mount_point));
  EXPECT_FALSE(std::filesystem::exists(places_.mount_point));
}

INSTANTIATE_TEST_SUITE_P(Roads, MachineFilesEndToEnd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Mounted" : "Downloaded"; });

// A gibibyte the machine copies, made as it is sent and never stored there:
// pasted through the mount, its path comes at once and its bytes read
// whole are the machine's.
TEST_F(ClipboardEndToEnd, AGibibyteFileIsPastedAtOnceAndReadWhole) {
  if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
  connect(true);
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-copy-3");
  machine_files->add_generated_file("1", "", "large.bin", std::uint64_t{1} << 30, 35);
  machine_copies(machine_files);
  const auto asked = std::chrono::steady_clock::now();
  const auto paths = paste_paths("text/uri-list");
  const auto answered = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "large.bin");
  EXPECT_LT(answered, 1s);
  EXPECT_EQ(run_pumping("sha256sum '" + paths[0] + "'", 540s).substr(0, 64), machine_files->sha256_hex("1"));
}

// The machine's agent crashes while a local program reads a pasted file
// whose bytes are still on their way: the session says within ten seconds
// that the machine is out of reach, and the reader, held meanwhile,
// gets an error once the connection gives the path up, never the end of a
// file that looks whole.
TEST_F(ClipboardEndToEnd, AMachineThatVanishesMidReadIsToldAtOnceAndItsReaderGetsAnError) {
  if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
  connect(true);
  file("machine/file.bin", 300000);
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-copy-4");
  ASSERT_TRUE(machine_files->add_folder(dir_ + "/machine"));
  machine_files->faults().stall_after["1"] = 131072;
  machine_copies(machine_files);
  const auto paths = paste_paths("text/uri-list");
  ASSERT_EQ(paths.size(), 1u);
  const int fd = ::open(paths[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // What the reader gets of the whole file: every byte, or an error.
  auto read_on = [fd](std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
      if (n < 0) return std::string(std::strerror(errno)) + " after " + std::to_string(out.size());
      if (n == 0) return "the end after " + std::to_string(out.size());
      out.append(buf, static_cast<std::size_t>(n));
    }
    return "read " + std::to_string(out.size());
  };
  // The first bytes come (through the session, which the loop routes), then
  // the machine holds the rest back.
  auto first = std::async(std::launch::async, read_on, 65536);
  ASSERT_TRUE(pump_until([&] { return first.wait_for(0s) == std::future_status::ready; }, 60s));
  ASSERT_EQ(first.get(), "read 65536");
  auto whole = std::async(std::launch::async, read_on, 300000 - 65536);
  pump_until([] { return false; }, 1s);
  ASSERT_EQ(whole.wait_for(0s), std::future_status::timeout) << whole.get();

  const auto crashed_at = std::chrono::steady_clock::now();
  standins_.agent->crash();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - crashed_at);
  };
  // (The windows and the rows show it from that report.)
  ASSERT_TRUE(pump_until([&] { return !reachable_; }, 20s)) << "the session does not tell the machine out of reach";
  const auto told = since();
  EXPECT_LT(told, 10s);
  ASSERT_TRUE(pump_until([&] { return whole.wait_for(0s) == std::future_status::ready; }, 90s));
  const auto failed = since();
  const std::string got = whole.get();
  EXPECT_EQ(got.rfind("Input/output error after ", 0), 0u) << got;  // never "the end after"

  std::printf("machine vanished mid-read: row told after %lld ms, reader got \"%s\" after %lld ms\n",
              static_cast<long long>(told.count()), got.c_str(), static_cast<long long>(failed.count()));
}

// What the process holds: the targets of its descriptors and its threads.
struct Held {
  std::vector<std::string> fds;
  std::vector<std::string> threads;  // by name
};

Held held_now() {
  Held h;
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (e.path().filename() == std::to_string(listing)) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("/proc/", 0) != 0) {
      std::string t = target.string();
      if (t.find("(deleted)") != std::string::npos) {
        t += " " + std::to_string(std::filesystem::file_size(e.path(), ec)) + " bytes";
      }
      h.fds.push_back(t);
    }
  }
  ::close(listing);
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    h.threads.push_back(name);
  }
  std::sort(h.fds.begin(), h.fds.end());
  std::sort(h.threads.begin(), h.threads.end());
  return h;
}

// What `after` holds that `before` did not.
std::string added(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> more;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(more));
  std::string out;
  for (const auto& m : more) out += (out.empty() ? "" : ", ") + m;
  return out;
}

// A TCP connection to the loopback `port`, or -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto a = testing::loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// Echoes the bytes of one TCP connection back, on loopback: the server
// behind the machine that a forward reaches.
class TcpEcho {
 public:
  TcpEcho() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto a = testing::loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    port_ = testing::port_of(fd_);
    thread_ = std::thread([this] {
      conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[65536];
      for (ssize_t n; conn_ >= 0 && (n = ::read(conn_, buf, sizeof buf)) > 0;) {
        if (::write(conn_, buf, static_cast<std::size_t>(n)) != n) break;
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    if (const int c = conn_; c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::atomic<int> conn_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A local program's connection through a forward: it sends a line every
// 50 ms and reads the echoes, until the connection fails or ends; what it
// got, with the time it got it.
struct ForwardedOutcome {
  std::string what;  // "reset", another error's text, "the end" or "hung"
  std::chrono::steady_clock::time_point at;
};

ForwardedOutcome keep_forwarding(int fd, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string line = "through the forward\n";
  auto failed = [](int error) {
    return ForwardedOutcome{error == ECONNRESET ? "reset" : std::strerror(error), std::chrono::steady_clock::now()};
  };
  while (std::chrono::steady_clock::now() < until) {
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
      return failed(errno);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) return failed(errno);
      if (n == 0) return {"the end", std::chrono::steady_clock::now()};
    }
  }
  return {"hung", std::chrono::steady_clock::now()};
}

// The machine's agent crashes while a download, an upload and a forwarded
// connection are under way in one session (the copy's files are downloaded
// here, nothing is mounted): the session says within ten seconds that the
// machine is out of reach; the paste waiting for the download is refused,
// and no downloaded file shows at its name; the forwarded connection is
// reset; and once the session is over it holds no file, no descriptor of
// the transfers and no thread more than before it.
class VanishEndToEnd : public ClipboardEndToEnd {
 protected:
  VanishEndToEnd() { port_forward_ = true; }
};

TEST_F(VanishEndToEnd, AMachineThatVanishesMidWorkIsToldAtOnceFailsEachTransferAndLeavesNothing) {
  const Held before = held_now();
  connect(false);
  auto& machine = *standins_.agent;

  // A forward to a server behind the machine, carrying a line each way.
  TcpEcho echo;
  ASSERT_TRUE(pump_until([&] { return machine.latest_files() != nullptr; }, 60s)) << "no session";
  const std::uint16_t listen_port = testing::free_port();
  namespace pfv1 = ::marquen::norla::portforward::v1;
  pfv1::ForwardSpec spec;
  spec.direction = pfv1::ForwardDirection::Local;  // this computer listens
  spec.protocol = pfv1::ForwardProtocol::Tcp;
  spec.listen_endpoint = pfv1::Endpoint{"127.0.0.1", listen_port};
  spec.target_endpoint = pfv1::Endpoint{"127.0.0.1", echo.port()};
  namespace he = desktop::session::host_event;
  host_events_.send_now(he::Forwarding{desktop::session::forwarding_setting::Forwards{{spec}}});
  ASSERT_TRUE(pump_until([&] { return machine.port_forward()->record().reports.size() == 1; }, 30s))
      << "the forward's listener is not reported";
  const int forwarded = connect_to(listen_port);
  ASSERT_GE(forwarded, 0) << std::strerror(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_forwarded{forwarded};
  ASSERT_EQ(::send(forwarded, "ping", 4, MSG_NOSIGNAL), 4);
  {
    std::string echoed;
    char buf[16];
    pollfd p{forwarded, POLLIN, 0};
    while (echoed.size() < 4 && ::poll(&p, 1, 20000) == 1) {
      const ssize_t n = ::recv(forwarded, buf, sizeof buf, 0);
      if (n <= 0) break;
      echoed.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(echoed, "ping") << "the forward carries nothing";
  }

  std::string upload_id;
  auto row = [&](const std::string& direction) -> std::optional<desktop::session::TransferProgress> {
    for (const auto& t : transfers_) {
      if (t.direction == direction && (direction != "upload" || t.transfer_id == upload_id)) return t;
    }
    return std::nullopt;
  };
  // An upload: a local copy of a gibibyte (sparse here) that the machine
  // reads; once chosen it goes on while later copies replace it.
  const std::string big = dir_ + "/local/big.bin";
  std::filesystem::create_directories(dir_ + "/local");
  std::ofstream(big).close();
  std::filesystem::resize_file(big, std::uint64_t{1} << 30);
  std::ofstream(dir_ + "/list") << "copy\nfile://" << big;
  run("xclip -selection clipboard -t x-special/gnome-copied-files -i '" + dir_ + "/list' >/dev/null 2>&1");
  ASSERT_TRUE(pump_until([&] { return offered_files().has_value(); }, 60s));
  const auto offer = *offered_files();
  upload_id = offer.transfer_id;
  auto receiver = machine.latest_files();
  auto uploaded = std::async(std::launch::async, [this, receiver, offer] {
    return machine_.block_on(base::timeout(120s, receiver->receive_offer(offer)));
  });
  // (Whatever happens, the machine is gone before the test waits for its receiver.)
  struct Vanish {
    Agent& machine;
    ~Vanish() { machine.stop(); }
  } vanish_first{machine};
  ASSERT_TRUE(pump_until([&] { return row("upload") && row("upload")->done_bytes > 0; }, 60s)) << "no upload runs";

  // A download: the machine copies a file that stops after 128 KiB, and a
  // paste waits for it (a paste is answered within 20 s, or refused).
  file("machine/report.bin", 1 << 20);
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-copy-6");
  ASSERT_TRUE(machine_files->add_folder(dir_ + "/machine"));
  machine_files->faults().stall_after["1"] = 131072;
  machine_copies(machine_files);
  auto pasted = std::async(std::launch::async, [] {
    return run("timeout 60 xclip -selection clipboard -t text/uri-list -o 2>&1");
  });
  auto rows_text = [&] {
    std::string out;
    for (const auto& t : transfers_) {
      out += t.transfer_id + " " + t.direction + " " + t.phase + " " + std::to_string(t.done_bytes) + "/" +
             std::to_string(t.total_bytes) + " " + t.error.value_or("") + "; ";
    }
    return out;
  };
  // (Its row counts bytes in larger steps.)
  ASSERT_TRUE(pump_until([&] { return row("download") && row("download")->phase == "transferring"; }, 20s))
      << "no download runs: " << rows_text();
  auto shown_at_final_name = [&] {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(places_.cache_root, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename() == "report.bin") return true;
    }
    return false;
  };
  ASSERT_FALSE(shown_at_final_name());
  const auto upload_before = row("upload")->done_bytes;
  ASSERT_LT(upload_before, offer.total_size_bytes) << "the upload ended before the crash";

  // The machine vanishes.
  const auto crashed_at = std::chrono::steady_clock::now();
  machine.crash();
  auto since = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - crashed_at).count();
  };
  auto forward = std::async(std::launch::async, keep_forwarding, forwarded, 60s);
  std::optional<std::chrono::steady_clock::time_point> told, panel_told, paste_failed, ended, left;
  bool final_name_seen = false;
  std::map<std::string, std::chrono::steady_clock::time_point> row_ended;  // by direction
  pump_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!reachable_ && !told) told = now;
        for (auto e = connection_events_.try_recv(); e; e = connection_events_.try_recv()) {
          if (auto* s = std::get_if<ce::Session>(&*e)) {
            if (auto* r = std::get_if<controller::session_report::Reachability>(&*s->report); r && !r->reachable) {
              if (!panel_told) panel_told = now;
            }
          } else if (std::holds_alternative<ce::Ended>(*e) || std::holds_alternative<ce::Failed>(*e)) {
            left = now;
          }
        }
        if (!paste_failed && pasted.wait_for(0s) == std::future_status::ready) paste_failed = now;
        if (ended_ && !ended) ended = now;
        for (const char* d : {"upload", "download"}) {
          const auto r = row(d);
          if (r && (r->phase == "failed" || r->phase == "cancelled" || r->phase == "complete")) {
            row_ended.emplace(d, now);
          }
        }
        final_name_seen = final_name_seen || shown_at_final_name();
        return told && panel_told && paste_failed && ended && forward.wait_for(0s) == std::future_status::ready;
      },
      65s);
  // The user disconnects while the program tries again.
  auto disconnected = std::chrono::steady_clock::now();
  if (ended) {
    host_events_.send_now(he::Leave{});
    for (auto until = disconnected + 30s; !left && std::chrono::steady_clock::now() < until;) {
      auto e = connection_events_.try_recv();
      if (!e) {
        std::this_thread::sleep_for(20ms);
      } else if (std::holds_alternative<ce::Ended>(*e) || std::holds_alternative<ce::Failed>(*e)) {
        left = std::chrono::steady_clock::now();
      }
    }
  }

  // The user is told.
  ASSERT_TRUE(told) << "the session does not tell the machine out of reach";
  EXPECT_LT(since(*told), 10000);
  ASSERT_TRUE(panel_told) << "the controller does not hear the machine is out of reach";
  EXPECT_LT(since(*panel_told), 10000);
  // The paste gets no paths: never a short file.
  ASSERT_TRUE(paste_failed);
  const std::string paste = pasted.get();
  EXPECT_EQ(paste.find("file://"), std::string::npos) << paste;
  EXPECT_FALSE(final_name_seen) << "a download that never finished showed at its name";
  // The forwarded connection is reset, not ended as if whole, nor hung.
  ASSERT_EQ(forward.wait_for(0s), std::future_status::ready);
  const auto forward_got = forward.get();
  EXPECT_EQ(forward_got.what, "reset");
  // Neither transfer is shown complete.
  const auto up = row("upload"), down = row("download");
  ASSERT_TRUE(up && down);
  EXPECT_NE(up->phase, "complete");
  EXPECT_NE(down->phase, "complete");
  ASSERT_TRUE(ended) << "the session did not end";
  ASSERT_TRUE(left) << "the connection does not end";

  // Its forward's port takes no connection any more.
  const int again = connect_to(listen_port);
  EXPECT_TRUE(again < 0 && errno == ECONNREFUSED) << "the forward still listens";
  if (again >= 0) ::close(again);
  // What stays once the session is over: no downloaded file, no descriptor
  // of a transferred or deleted file, no thread more than before.
  pump_until([] { return false; }, 2s);
  const Held after = held_now();
  std::vector<std::string> transferred, deleted, opened;
  std::set_difference(after.fds.begin(), after.fds.end(), before.fds.begin(), before.fds.end(),
                      std::back_inserter(opened));
  for (const auto& f : after.fds) {
    if (f.find(dir_) != std::string::npos) transferred.push_back(f);
  }
  // A deleted file held since before the session is not the session's.
  for (const auto& f : opened) {
    if (f.find("(deleted)") != std::string::npos) deleted.push_back(f);
  }
  EXPECT_EQ(transferred, std::vector<std::string>{});
  // (One is the program's copy of the latest local copy, the text above.)
  EXPECT_LE(deleted.size(), 1u) << added(before.fds, after.fds);
  EXPECT_EQ(run("find '" + places_.cache_root + "' -type f"), "");
  EXPECT_LE(after.threads.size(), before.threads.size()) << added(before.threads, after.threads);

  auto ms = [&](const std::optional<std::chrono::steady_clock::time_point>& t) {
    return t ? static_cast<long long>(since(*t)) : -1LL;
  };
  auto row_ms = [&](const char* d) { return row_ended.count(d) ? ms(row_ended[d]) : -1LL; };
  std::printf(
      "machine vanished (ms after the crash): out of reach %lld (panel %lld); paste refused %lld (\"%s\"); "
      "forwarded connection %s %lld; upload row %s \"%s\" %lld at %llu of %llu bytes; download row %s \"%s\" "
      "%lld; session ended %lld; disconnected %lld (%lld after asked); descriptors %zu before, %zu after (more: %s); "
      "threads %zu before, %zu after\n",
      ms(told), ms(panel_told), ms(paste_failed), paste.substr(0, paste.find('\n')).c_str(), forward_got.what.c_str(),
      static_cast<long long>(since(forward_got.at)), up->phase.c_str(), up->error.value_or("").c_str(),
      row_ms("upload"), static_cast<unsigned long long>(up->done_bytes),
      static_cast<unsigned long long>(up->total_bytes), down->phase.c_str(), down->error.value_or("").c_str(),
      row_ms("download"), ms(ended), ms(left),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left - disconnected).count()),
      before.fds.size(), after.fds.size(),
      added(before.fds, after.fds).c_str(), before.threads.size(), after.threads.size());
  EXPECT_EQ(uploaded.wait_for(30s), std::future_status::ready);
}

TEST_F(ClipboardEndToEnd, AFileThatFailsItsDigestFailsItsReaderAndTheSessionsEndFailsReadsAtOnce) {
  if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
  connect(true);
  // One copy, pasted twice: the session's control channel has one server.
  file("machine/file.bin", 300000);
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-copy-2");
  ASSERT_TRUE(machine_files->add_folder(dir_ + "/machine"));
  machine_files->faults().flip_byte_at["1"] = 299999;
  machine_copies(machine_files);

  // cat gets the early bytes, then EIO; the bad last bytes never show.
  const auto bad = paste_paths("text/uri-list");
  ASSERT_EQ(bad.size(), 1u);
  const std::string out = run_pumping("cat '" + bad[0] + "' 2>&1 >/dev/null; cat '" + bad[0] + "' 2>/dev/null | wc -c");
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
  EXPECT_LT(std::stoul(out.substr(out.rfind('\n', out.size() - 2) + 1)), 300000u) << out;

  // A reader of a file still arriving, when the session ends: at once EIO.
  // (The next paste is a paste of its own once a moment passed.)
  machine_files->faults().flip_byte_at.clear();
  machine_files->faults().stall_after["1"] = 131072;
  pump_until([] { return false; }, 2s);
  const auto slow = paste_paths("text/uri-list");
  ASSERT_EQ(slow.size(), 1u);
  ASSERT_NE(slow[0], bad[0]);
  const int fd = ::open(slow[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char buf[4096];
  // The first bytes come through the session, which the loop routes.
  auto first = std::async(std::launch::async, [&] {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n < 0 ? std::string(std::strerror(errno)) : std::to_string(n);
  });
  pump_until([&] { return first.wait_for(0s) == std::future_status::ready; }, 60s);
  ASSERT_EQ(first.get(), std::to_string(sizeof buf));
  // The session ends, as the program hears it.
  clipboards_->session_ended(std::string(kMachine));
  ASSERT_TRUE(pump_until([&] { return !std::filesystem::exists(slow[0]); }, 30s)) << "the folder goes with the session";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_LT(::pread(fd, buf, sizeof buf, 200000), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ::close(fd);
}

// The machine copies 1,000 folders whose names all collide here, and they
// are pasted: keys typed all the while, from the copy to the paste's answer,
// reach the machine at once, each one.
TEST_F(ClipboardEndToEnd, KeysTypedWhileCollidingNamesInAThousandFoldersArePastedReachTheMachineAtOnce) {
  connect();
  constexpr int kFolders = 1000, kPerFolder = 8;
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-copy-5");
  machine_files->add_directory("tree", "", "tree");
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "f" + std::to_string(f);
    machine_files->add_directory(folder, "tree", folder);
    // "a", "a.", "a ", "a..", ...: distinct there, all "a" once trailing dots
    // and spaces are dropped.
    for (int bits = 0; bits < kPerFolder; ++bits) {
      std::string name = "a";
      for (int b = bits; b > 0; b >>= 1) name += (b & 1) ? '.' : ' ';
      machine_files->add_directory(folder + "/" + std::to_string(bits), folder, name);
    }
  }

  // Each key's press, from the host's hand-over to the session until the
  // machine records it; a key at a time, as typed, once the session is up.
  auto& machine = *standins_.agent;
  const auto key = [](std::uint64_t seq, bool pressed) {
    ::marquen::norla::virtualdesktop::input::v1::ClientMessage m;
    m.set_key({.input_seq = seq, .pressed = pressed, .keysym = 'a', .key = "KeyA",
               .window_id = norla::testing::agent::kTextWindowId});
    return desktop::session::host_event::Input{std::move(m)};
  };
  // When the machine recorded the key (on the same steady clock).
  const auto arrived = [&](std::uint64_t seq) -> std::optional<std::chrono::steady_clock::time_point> {
    for (const auto& in : machine.desktop()->record().input) {
      if (const auto* k = in.message.key(); k && k->input_seq == seq) return in.at;
    }
    return std::nullopt;
  };
  host_events_.send_now(key(998, true));
  host_events_.send_now(key(999, false));
  ASSERT_TRUE(pump_until([&] { return arrived(999).has_value(); }, 60s)) << "the session does not take keys";
  std::atomic<bool> typing{true};
  std::vector<std::chrono::steady_clock::duration> delays;
  auto typist = std::async(std::launch::async, [&] {
    for (std::uint64_t seq = 1000; typing.load(); seq += 2) {
      const auto sent = std::chrono::steady_clock::now();
      host_events_.send_now(key(seq, true));
      auto at = arrived(seq);
      for (; !at && std::chrono::steady_clock::now() - sent < 5s; at = arrived(seq)) std::this_thread::sleep_for(2ms);
      delays.push_back(at.value_or(std::chrono::steady_clock::now()) - sent);
      host_events_.send_now(key(seq + 1, false));
      std::this_thread::sleep_for(10ms);
    }
  });
  struct StopTyping {
    std::atomic<bool>& typing;
    std::future<void>& typist;
    ~StopTyping() {
      typing = false;
      typist.wait();
    }
  } stop{typing, typist};

  machine_copies(machine_files);
  const auto paths = paste_paths("text/uri-list");
  typing = false;
  typist.wait();

  ASSERT_EQ(paths.size(), 1u);
  // The names were laid out as local names: one "a" and numbered ones.
  EXPECT_EQ(run_pumping("ls '" + paths[0] + "/f999'"), "a\na (2)\na (3)\na (4)\na (5)\na (6)\na (7)\na (8)\n");
  ASSERT_FALSE(delays.empty());
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_LT(delays[i], 100ms) << "key " << i;
  std::printf("%zu keys typed from the copy to the paste, the slowest reached the machine after %.1f ms\n",
              delays.size(), ms(*std::max_element(delays.begin(), delays.end())));
}

}  // namespace
}  // namespace app::clipboard
