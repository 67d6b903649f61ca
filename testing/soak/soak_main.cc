// norla-soak: the whole client used for a while as people use it, measured
// as it goes. It starts scripts/run with a given build (the stand-ins and
// the client, on the display and in the network namespace it is given: run
// it through scripts/soak), signs in, connects to both stand-in machines
// and, until the time is up, goes round a mix of what users do: typing,
// text and pictures copied both ways, files pasted both ways and read
// through the mount, drags both ways, application windows opened and
// closed, terminals with output, notifications answered, privilege prompts
// approved, TCP and UDP forwarding, and a disconnect and reconnect. Every
// 10 s it samples the client (figures.h) into samples.csv; at the end it
// writes plot.png, prints each figure's growth and every action's outcome,
// and exits 1 when a figure grew past its limit or an action went wrong.
//
// With --link RTT,JITTER,LOSS (milliseconds, milliseconds, percent) the
// agents' peer connections go through an emulated link (testing/link): the
// run, its display and everything it starts live on the link's client
// side, and the stand-ins put their agents on its agent side. Each round
// then also cuts the link for ten seconds while files go to the machine.
// The run without --link expects a display; with it, it makes its own
// (scripts/display-run) on the client side and runs itself there with
// --link-dir.
//
//   norla-soak --build DIR --source DIR --out DIR [--minutes N]
//              [--warm-up-minutes N] [--probe FILE] [--link RTT,JITTER,LOSS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/xdnd/testing/peer_process.h"
#include "testing/agent/desktop_apps.h"
#include "testing/agent/desktop_scene.h"
#include "testing/agent/image_codecs.h"
#include "testing/e2e/desktop_driver.h"
#include "testing/link/link.h"
#include "testing/soak/figures.h"

// Drives the real client through its windows in repeated rounds while a second thread samples its
// process, then turns samples and action results into one verdict and exit code. main() either
// runs a Soak directly or, when a link is asked for, starts this same program again inside the
// link's client side and passes on its exit code. Soak::run_all() brings everything up with
// start() before the sampler begins, so both threads can read what start() set; afterwards they
// share the sample list under a mutex. An action reports by returning a string, empty when it went
// right, and has to leave windows and text as the next one expects them.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace norla_testing::e2e;
namespace fs = std::filesystem;
namespace agent = norla::testing::agent;
namespace soak = norla::testing::soak;
using app::testing::Process;

// Mesa's software Vulkan driver. environment() names it under both the newer and the older
// variable of the Vulkan loader, so that rendering does not depend on the host's graphics card.
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
// Has to be the executable's exact file name: find_client() builds the path from it, and the heap
// probe compares it with the name behind /proc/self/exe.
constexpr const char* kClientName = "marquen-norla-desktop";
constexpr const char* kFirstMachineId = "5b0d7c62-8f3e-4a1b-9c2d-7e6f5a4b3c21";

// `build`, `source` and `out` must be given; parse() fills in the rest.
struct Options {
  fs::path build, source, out, probe;
  double minutes = 10;
  double warm_up_minutes = -1;  // unset: a fifth of the run, two minutes at least
  // Set in the outer process only: main() leaves --link out of the inner run's arguments and
  // passes --link-dir instead.
  std::optional<norla::testing::link::LinkOptions> link;
  fs::path link_dir;  // inside a link's client side: the link's folder
};

// Takes the arguments as pairs of option and value. Nothing comes back for an unknown option, a
// malformed link, a missing folder or a run time that is not above zero, and main() then prints
// the usage.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--build") o.build = value;
    else if (key == "--source") o.source = value;
    else if (key == "--out") o.out = value;
    else if (key == "--probe") o.probe = value;
    else if (key == "--link-dir") o.link_dir = value;
    else if (key == "--minutes") o.minutes = std::atof(value.c_str());
    else if (key == "--warm-up-minutes") o.warm_up_minutes = std::atof(value.c_str());
    else if (key == "--link") {
      int rtt = -1, jitter = -1;
      double loss = -1;
      if (std::sscanf(value.c_str(), "%d,%d,%lf", &rtt, &jitter, &loss) != 3 || rtt < 0 || jitter < 0 || loss < 0)
        return std::nullopt;
      o.link = norla::testing::link::LinkOptions{std::chrono::milliseconds(rtt), std::chrono::milliseconds(jitter), loss};
    } else {
      return std::nullopt;
    }
  }
  // With the program's name counted, complete pairs make argc odd; an even one means a last option
  // without its value, which the loop left unread. atof gives 0 for text that is no number, so
  // such a --minutes is refused here too.
  if (argc % 2 == 0 || o.build.empty() || o.source.empty() || o.out.empty() || !(o.minutes > 0)) return std::nullopt;
  // A run of 10 minutes gets 2 and one of 30 gets 6. A run hardly longer than two minutes needs
  // its own --warm-up-minutes, because too few samples after the warm-up make the run fail.
  if (o.warm_up_minutes < 0) o.warm_up_minutes = std::max(2.0, o.minutes / 5);
  if (o.probe.empty()) o.probe = o.build / "testing/soak/libnorla_soak_heap_probe.so";
  return o;
}

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// sha256sum prints 64 hex digits and then the name. The path goes into a single-quoted shell word,
// so it must not hold a single quote.
std::string sha256_of(const fs::path& p) { return run("sha256sum '" + p.string() + "'").substr(0, 64); }

// Echoes every TCP connection's bytes and every UDP datagram back, on
// loopback, as the forwards' targets on the machine's side.
class EchoServers {
 public:
  // Both sockets are bound before the thread starts, so the ports can be asked for as soon as the
  // object exists.
  EchoServers() {
    tcp_ = listen_on(SOCK_STREAM);
    udp_ = listen_on(SOCK_DGRAM);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the serving thread is the one that adds to `connections_`, so it is joined
  // before that list is walked, and the sockets are closed once no thread polls them any more.
  // Each thread looks at `stop_` at least every 200 ms while it waits.
  ~EchoServers() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(tcp_);
    ::close(udp_);
  }
  std::uint16_t tcp_port() const { return port_of(tcp_); }
  std::uint16_t udp_port() const { return port_of(udp_); }

  // Asks the kernel which port the socket got, as listen_on() binds without choosing one.
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The port is left at 0, so the kernel picks a free one; port_of() reads it back.
  static int listen_on(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 16);
    return fd;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (::poll(p, 2, 200) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // `c` is captured by value because it goes out of scope right after. A thread whose
          // connection has ended stays in the list until the destructor joins it.
          connections_.emplace_back([this, c] {
            char buf[65536];
            while (!stop_) {
              pollfd q{c, POLLIN, 0};
              if (::poll(&q, 1, 200) <= 0) continue;
              const ssize_t n = ::read(c, buf, sizeof buf);
              if (n <= 0) break;
              // A write may take only part of the bytes, so the rest is offered again until the
              // whole block is echoed.
              for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(c, buf + off, static_cast<std::size_t>(n - off));
                if (w <= 0) break;
                off += w;
              }
            }
            ::close(c);
          });
        }
      }
      if (p[1].revents & POLLIN) {
        // Larger than the biggest UDP payload, so a datagram is never cut short and goes back
        // exactly as it came.
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(udp_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// A free loopback port of `type`, for a forward to listen on.
std::uint16_t free_port(int type) {
  // The socket is closed again so that the client can bind the same port itself once it has read
  // it from its saved state.
  int fd = EchoServers::listen_on(type);
  const auto port = EchoServers::port_of(fd);
  ::close(fd);
  return port;
}

// How one action fared over all rounds. The counts are complete, while note() stops adding texts
// at five.
struct Outcome {
  std::size_t ok = 0, failed = 0;
  std::vector<std::string> failures;  // the first few, with their time
};

// One run from start to verdict. The main thread drives the windows, the sampler in run_all()
// measures, and report() puts both together.
class Soak {
 public:
  // Seeded afresh, so file contents, file sizes and calculator sums differ from run to run.
  explicit Soak(Options o) : o_(std::move(o)), rng_(std::random_device{}()) {}

  // Returns the exit code: 0 when all passed, 1 when the start or anything after it failed.
  int run_all() {
    fs::create_directories(o_.out);
    if (!start()) {
      // The logs lie in the run's temporary folder, so they are copied out before this object
      // goes.
      keep_logs();
      return 1;
    }
    std::ofstream csv(o_.out / "samples.csv", std::ios::trunc);
    csv << soak::csv_header() << std::flush;
    std::atomic<bool> done{false};
    bool smaps_kept = false;
    std::thread sampler([&] {
      // Steps from `started_` rather than from the last sample, so a slow measurement does not
      // push the later ones back. The first step is already due when the thread starts, as
      // connecting the machines came after `started_`.
      for (auto next = started_; !done; next += 10s) {
        while (!done && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(100ms);
        if (done) break;
        // A moment at which the process cannot be read leaves a gap in the series instead of a row
        // of zeros.
        if (auto s = sample()) {
          // Kept once, with the first sample at or past the warm-up, to be compared with the state
          // kept at the end.
          if (!smaps_kept && s->seconds >= o_.warm_up_minutes * 60) smaps_kept = keep_state("warm-up");
          std::lock_guard lock(mu_);
          samples_.push_back(*s);
          // Flushed line by line, so the file is of use even if this program ends early.
          csv << soak::csv_line(*s) << std::flush;
        }
      }
    });
    const auto end = started_ + std::chrono::milliseconds(static_cast<long long>(o_.minutes * 60000));
    std::size_t round = 0;
    // The time is looked at between rounds and between actions, never within one: an action that
    // has begun runs to its end, so the run can last a little longer than asked.
    while (std::chrono::steady_clock::now() < end && client_alive()) {
      // What fails after the link itself went (its filter process ended)
      // says nothing about the client.
      if (!o_.link_dir.empty() && !link_carries()) {
        link_lost_ = true;
        std::printf("soak: the link carries no packet any more at %.1f min; the run ends\n", minutes_since_start());
        break;
      }
      ++round;
      for (auto& [name, action] : actions()) {
        if (std::chrono::steady_clock::now() >= end || !client_alive()) break;
        note(name, action());
      }
      std::printf("soak: round %zu done at %.1f min\n", round, minutes_since_start());
      std::fflush(stdout);
    }
    done = true;
    sampler.join();
    // Asked before quit(), since afterwards the client is gone in a good run as well.
    const bool alive = client_alive();
    // The stand-ins' log goes with the run's folder when it ends.
    keep_logs();
    if (alive) {
      // Reads the client's /proc entry, so it has to come before quit().
      keep_state("end");
      quit();
    }
    // Written a second time, now with what the client logged while quitting.
    std::ofstream(o_.out / "client.jsonl") << client_log();
    return report(alive, round);
  }

 private:
  using Action = std::function<std::string()>;  // empty: went right; else what went wrong

  // ---- start and stop ----

  std::vector<std::string> environment() const {
    // Built from nothing rather than copied, so the caller's settings reach the client only
    // through the list further down. The run's own `bin` comes first in PATH, which makes its
    // xdg-open win over the system's. `desktop_` must exist by now, for its bus address.
    std::vector<std::string> env{"HOME=" + home_.path().string(),
                                 "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                 "PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin",
                                 "TMPDIR=" + (home_ / "tmp").string(),
                                 "NORLA_RUN_BUILD=" + o_.build.string(),
                                 "NORLA_TEST_LOGIN=test@example.com:norla",
                                 "VK_DRIVER_FILES=" + std::string(kLavapipeIcd),
                                 "VK_ICD_FILENAMES=" + std::string(kLavapipeIcd),
                                 "LD_PRELOAD=" + o_.probe.string(),
                                 "NORLA_SOAK_HEAP_SOCKET=" + probe_socket().string(),
                                 std::string("NORLA_SOAK_HEAP_PROGRAM=") + kClientName,
                                 "DBUS_SESSION_BUS_ADDRESS=" + desktop_->address()};
    // Through a cut link, the end of every paste tells one that failed
    // from one still going.
    if (!o_.link_dir.empty() && !std::getenv("MARQUEN_LOG"))
      env.push_back("MARQUEN_LOG=info,desktop_session::filetransfer::progress=debug");
    if (!o_.link_dir.empty()) {
      const std::string agent_pid = app::testing::read_text(o_.link_dir / "link/agent.pid");
      env.push_back("NORLA_RUN_STANDINS_OPTIONS=--agent-netns /proc/" + std::to_string(std::atoi(agent_pid.c_str())) +
                    "/ns/net");
    }
    // A variable the caller has not set stays unset instead of being passed on empty.
    for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "MARQUEN_LOG", "DISPLAY"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }
  // The probe gives up without a word when this path does not fit a Unix socket address, 108 bytes
  // on Linux with the closing zero, so the run's folder must not lie too deep.
  fs::path probe_socket() const { return home_ / "heap-probe.sock"; }
  // This path and the ones derived from it have to match where scripts/run and the client keep
  // their files; a change there makes the logs read as empty here.
  fs::path base() const { return home_ / "run" / ("norla-run-" + std::to_string(getuid())); }
  fs::path user_dir() const { return base() / "data/net.marquen.norla-desktop"; }
  fs::path runtime_dir() const { return home_ / "run/net.marquen.norla-desktop"; }
  // Joins the files in whatever order the folder lists them, so callers may search or count in the
  // text but not rely on which line comes first. Before the client has made the folder the result
  // is empty.
  std::string client_log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(user_dir() / "diagnostics", ec)) all += app::testing::read_text(e.path());
    return all;
  }
  std::string standins_out() const { return app::testing::read_text(base() / "run/standins.out"); }
  std::string standins_log() const { return app::testing::read_text(base() / "run/standins.log"); }
  std::string post(const std::string& key) {
    return run("curl -fsS --cacert " + (base() / "run/ca.pem").string() + " -X POST " + printed_[key] + " 2>&1");
  }
  // The client's mappings and the files in its folders, to see what holds
  // its memory and its disk.
  bool keep_state(const std::string& when) {
    std::ofstream(o_.out / ("smaps-" + when + ".txt"))
        << app::testing::read_text("/proc/" + std::to_string(client_pid_) + "/smaps");
    std::ofstream files(o_.out / ("files-" + when + ".txt"));
    for (const auto& root : {user_dir(), runtime_dir(), home_ / "tmp"}) {
      // Errors are taken as codes, not exceptions: the client is at work and files vanish under
      // the walk. Such an error ends the walk of this root, and the next root is still listed.
      std::error_code ec;
      fs::recursive_directory_iterator it(root, ec);
      for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // The mount of the machine's files: going into it would list what the machine holds,
        // through the very client being measured. Recursion is switched off before the loop's
        // increment, which would otherwise descend.
        if (it->path() == runtime_dir() / "files") {
          it.disable_recursion_pending();
          continue;
        }
        // Separate from `ec`, so one file that is gone by now does not end the walk.
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) files << it->file_size(size_ec) << " " << it->path().string() << "\n";
      }
    }
    return true;
  }
  void keep_logs() {
    std::ofstream(o_.out / "client.jsonl") << client_log();
    std::ofstream(o_.out / "standins.jsonl") << standins_log();
    std::ofstream(o_.out / "standins.out") << standins_out();
    // No process exists yet if start() gave up early.
    if (script_) std::ofstream(o_.out / "run.err") << script_->err();
  }

  // Returns false so that start() can report and leave in one statement. The screenshot shows how
  // far the client got.
  bool fail_start(const std::string& why) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    keep_screenshot((o_.out / "start-failed.png").string());
    return false;
  }

  // scripts/run with the forwards set for the first machine; signed in and
  // connected to both machines.
  bool start() {
    for (const char* d : {"run", "bin", "tmp", "outbox"}) fs::create_directories(home_ / d);
    // Mode 0700, which the XDG rules ask of a runtime folder.
    fs::permissions(home_ / "run", fs::perms::owner_all);
    // Whatever opens a page through xdg-open in this run gets the script that signs in, not a real
    // browser.
    fs::create_symlink(o_.source / "testing/oidc/login-browser", home_ / "bin" / "xdg-open");
    // Set in this process too and before the desktop bus is made, so that helpers started from
    // here work in the run's own folders like the client.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    desktop_ = std::make_unique<DesktopBus>();

    // The forwards the first machine's sessions carry, in the client's
    // saved state, before it starts.
    tcp_listen_ = free_port(SOCK_STREAM);
    udp_listen_ = free_port(SOCK_DGRAM);
    // scripts/run has not made this folder yet, so it is created here for the state to lie in.
    fs::create_directories(user_dir());
    std::ofstream(user_dir() / "state.json")
        << "{\"machines\": {\"" << kFirstMachineId << "\": {\"ssh_agent\": false, \"forwards\": ["
        << "{\"direction\": \"local\", \"protocol\": \"tcp\", \"listen\": \"127.0.0.1:" << tcp_listen_
        << "\", \"target\": \"127.0.0.1:" << echo_.tcp_port() << "\"},"
        << "{\"direction\": \"local\", \"protocol\": \"udp\", \"listen\": \"127.0.0.1:" << udp_listen_
        << "\", \"target\": \"127.0.0.1:" << echo_.udp_port() << "\"}]}}}\n";

    script_ = std::make_unique<Process>("/bin/bash", std::vector<std::string>{(o_.source / "scripts/run").string()},
                                        environment(), home_.path(), "run");
    if (!app::testing::wait_for_text(home_ / "run.out", "Ctrl+C ends", 120s)) return fail_start("scripts/run did not start");
    printed_ = lines_of(standins_out());
    if (!eventually([&] { return !desktop_->tray_items().empty(); }, 60s)) return fail_start("no tray icon");
    tray_ = desktop_->tray_items().front();
    // Looked for after the tray icon has appeared, when the client is sure to be running.
    client_pid_ = find_client();
    if (client_pid_ <= 0) return fail_start("the client's process was not found");
    if (!eventually([&] { return client_log().find("\"a page is ready\"") != std::string::npos; }, 60s))
      return fail_start("the panel never became ready");
    std::string panel = show_panel(*desktop_, tray_, true);
    if (panel.empty()) return fail_start("the panel does not show");
    // The button is recognised by the accent colour at the point that is then clicked.
    if (!eventually([&] { return accent_at(panel, 190, 152); }, 15s)) return fail_start("no sign-in button");
    std::this_thread::sleep_for(1s);
    click(panel, 190, 152);
    if (!eventually([&] { return signed_in(panel); }, 60s)) return fail_start("not signed in");
    // Time zero of samples, warm-up and run length. Starting up and signing in lie before it,
    // connecting the machines after it, inside the warm-up.
    started_ = std::chrono::steady_clock::now();
    if (auto e = connect(0); !e.empty()) return fail_start(e);
    if (auto e = connect(1); !e.empty()) return fail_start(e);
    std::printf("soak: signed in, both machines connected; running %.1f minutes (warm-up %.1f)\n", o_.minutes,
                o_.warm_up_minutes);
    std::fflush(stdout);
    return true;
  }

  pid_t find_client() const {
    // The links in /proc name the resolved file, so the path built from the options is resolved as
    // well before the two are compared.
    const fs::path binary = fs::weakly_canonical(o_.build / "src/app" / kClientName);
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      // Entries that are no process, and processes of other users, give an error and an empty
      // path, which never equals the binary.
      if (fs::read_symlink(e.path() / "exe", ec) != binary) continue;
      std::ifstream stat(e.path() / "stat");
      std::string pid, comm, state;
      pid_t parent = 0;
      // The fourth field of the stat line is the parent's id. Splitting at blanks works because
      // the client's name has none.
      stat >> pid >> comm >> state >> parent;
      // Being the script's own child tells this run's client from another instance of the same
      // build and from any process the client itself starts.
      if (parent == script_->pid()) return std::stoi(pid);
    }
    return -1;
  }
  // Signal 0 delivers nothing; it only asks whether the process is there.
  bool client_alive() const { return ::kill(client_pid_, 0) == 0 && fs::exists("/proc/" + std::to_string(client_pid_)); }

  // Leaves the way a user would, so that shutting down is exercised as well. A client that is slow
  // to go is reported but does not fail the run.
  void quit() {
    auto menu = desktop_->tray_menu(tray_);
    std::int32_t id = -1;
    // Asked repeatedly because the menu's items may come in late; the id is valid once it is no
    // longer negative.
    if (eventually([&] { return (id = DesktopBus::menu_item(*menu, "退出")) >= 0; }, 10s)) DesktopBus::choose(*menu, id);
    // The script is waited for, not the client, whose end it follows. If that takes too long it
    // gets SIGINT, the same as the Ctrl+C it advertises.
    if (!script_->wait(60s)) {
      std::fprintf(stderr, "soak: the client did not quit within 60 s\n");
      script_->signal(SIGINT);
      script_->wait(20s);
    }
  }

  // Runs on the sampler thread and touches only what start() has set before that thread began.
  // Sizes are turned into MiB, the unit the limits are written in; descriptors and threads stay
  // plain counts.
  std::optional<soak::Sample> sample() {
    auto p = soak::read_process(client_pid_);
    if (!p) return std::nullopt;
    soak::Sample s;
    // The time it really is, not the time the sample was due, so that slopes stay right when a
    // sample comes late.
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    constexpr double kMiB = 1024.0 * 1024.0;
    s[soak::Figure::resident] = static_cast<double>(p->resident_bytes) / kMiB;
    s[soak::Figure::descriptors] = p->descriptors;
    s[soak::Figure::threads] = p->threads;
    s[soak::Figure::cache] = static_cast<double>(p->unnamed_file_bytes) / kMiB;
    // After the descriptors: the probe's connection is one more while open.
    if (auto heap = soak::heap_in_use(probe_socket(), 2s)) {
      s[soak::Figure::heap] = static_cast<double>(heap->in_use) / kMiB;
      s[soak::Figure::heap_free] = static_cast<double>(heap->held_free) / kMiB;
    }
    // The diagnostics are left out here because they are a figure of their own, which may grow;
    // counted as disk they would fail every run. The mount is left out because its bytes are the
    // machine's.
    const fs::path skip[] = {user_dir() / "diagnostics", runtime_dir() / "files"};
    const auto folders = soak::bytes_under(user_dir(), skip) + soak::bytes_under(runtime_dir(), skip) +
                         soak::bytes_under(home_ / "tmp");
    s[soak::Figure::disk] = static_cast<double>(folders) / kMiB;
    s[soak::Figure::logs] = static_cast<double>(soak::bytes_under(user_dir() / "diagnostics")) / kMiB;
    return s;
  }

  double minutes_since_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() / 60;
  }

  // `failure` is what an action returned. Each failure is counted and goes to stderr at once; the
  // first five of an action also keep their text and a screenshot.
  void note(const std::string& name, const std::string& failure) {
    auto& o = outcomes_[name];
    if (failure.empty()) {
      ++o.ok;
      return;
    }
    ++o.failed;
    char at[32];
    std::snprintf(at, sizeof at, "%.1f min", minutes_since_start());
    std::fprintf(stderr, "soak: %s failed at %s: %s\n", name.c_str(), at, failure.c_str());
    if (o.failures.size() < 5) {
      o.failures.push_back(std::string(at) + ": " + failure);
      // Numbered by the count just raised and with blanks replaced: the first failure of "tcp
      // forward" becomes failed-tcp-forward-1.png.
      std::string file = "failed-" + name + "-" + std::to_string(o.failed) + ".png";
      std::replace(file.begin(), file.end(), ' ', '-');
      keep_screenshot((o_.out / file).string());
    }
  }

  // The run fails when the client ended, the link went, a figure grew too much, any action failed
  // even once, or the samples are too few to judge.
  int report(bool alive, std::size_t rounds) {
    std::vector<soak::Sample> samples;
    {
      std::lock_guard lock(mu_);
      samples = samples_;
    }
    const double warm_up = o_.warm_up_minutes * 60;
    bool failed = !alive;
    if (auto png = soak::plot(samples, warm_up)) {
      std::ofstream(o_.out / "plot.png", std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                                 static_cast<std::streamsize>(png->size()));
    }
    std::printf("\nsoak: %zu rounds in %.1f minutes, %zu samples; %s/samples.csv, %s/plot.png\n", rounds,
                minutes_since_start(), samples.size(), o_.out.c_str(), o_.out.c_str());
    if (auto growth = soak::judge(samples, warm_up)) {
      std::printf("%s", soak::table(*growth).c_str());
      // Goes through all figures and keeps an earlier failure, so a passing figure cannot undo
      // one.
      for (const auto& g : *growth) failed = failed || g.failed;
    } else {
      std::printf("soak: too few samples after the warm-up to judge growth\n");
      failed = true;
    }
    std::printf("\n%-22s %8s %8s\n", "action", "ok", "failed");
    // A map, so the actions are printed by name and not in the order they ran.
    for (const auto& [name, o] : outcomes_) {
      std::printf("%-22s %8zu %8zu\n", name.c_str(), o.ok, o.failed);
      for (const auto& f : o.failures) std::printf("    %s\n", f.c_str());
      failed = failed || o.failed > 0;
    }
    if (!alive) std::printf("soak: the client ended during the run\n");
    if (link_lost_) std::printf("soak: the link went during the run\n");
    failed = failed || link_lost_;
    std::printf("soak: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
  }

  // ---- the machines and their windows ----

  static const char* machine_name(int m) { return m == 0 ? "Stand-in machine" : "Stand-in second desktop"; }

  // A seamless window of machine `m`: titled with the machine's name while
  // both machines show windows, plainly otherwise.
  std::string window_of(int m, const std::string& title) const {
    std::string w = visible_window_named("[" + std::string(machine_name(m)) + "] " + title);
    // The plain title is tried only while one machine is connected: with two, a window without the
    // prefix could not be told to be either machine's.
    if (w.empty() && connected_count() == 1) w = visible_window_named(title);
    return w;
  }
  // Gives the window as soon as it shows, or an empty string when the limit passes.
  std::string wait_window_of(int m, const std::string& title, std::chrono::milliseconds limit) const {
    std::string w;
    eventually([&] { return !(w = window_of(m, title)).empty(); }, limit);
    return w;
  }
  // Counts what the actions believe, not what the client says; connect(), reconnect() and
  // partition_mid_paste() have to keep the flags right for window_of() to work.
  int connected_count() const { return static_cast<int>(connected_[0]) + static_cast<int>(connected_[1]); }

  // The panel at machine `m`'s page: Escape goes from a machine's page
  // back to the list and from the list hides the panel, which shows the
  // list when it comes back.
  std::string machine_page(int m) {
    std::string panel = show_panel(*desktop_, tray_);
    // From a machine's page the first Escape leads to the list and the second hides the panel.
    // Each is given 700 ms to take effect, and the loop ends as soon as the panel is gone.
    for (int i = 0; i < 4 && !panel.empty(); ++i) {
      activate(panel);
      run("xdotool key Escape");
      if (eventually([&] { return visible_window_named("Marquen Norla").empty(); }, 700ms)) break;
    }
    // A click on the tray while the panel is still going would hide it again.
    std::this_thread::sleep_for(1s);
    panel = show_panel(*desktop_, tray_);
    if (panel.empty()) return panel;
    // The list has its first machine at height 70 and its second at 115; a change of the panel's
    // layout has to be followed here.
    click(panel, 150, m == 0 ? 70 : 115);
    std::this_thread::sleep_for(600ms);
    return panel;
  }

  std::string connect(int m) {
    if (machine_page(m).empty()) return "the panel does not show";
    // Set before waiting, because window_of() goes by the number of connected machines: the first
    // machine's windows have plain titles, and with the second both get the prefix. It is taken
    // back if no window comes.
    connected_[m] = true;
    if (wait_window_of(m, "Norla text window", 60s).empty()) {
      connected_[m] = false;
      return std::string("no text window of ") + machine_name(m) + " after connecting";
    }
    return {};
  }

  // The text window of machine `m`, focused with a click inside.
  std::string focus_text(int m) {
    // An empty result means the window is not there, which callers report or, after a partition,
    // take as the end of the session.
    std::string w = window_of(m, "Norla text window");
    if (w.empty()) return w;
    activate(w);
    click(w, 240, 120);
    std::this_thread::sleep_for(150ms);
    return w;
  }
  bool text_shows(const std::string& w, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          // Read anew on each try, since the window may move or still be settling.
          const Rect r = placement(w);
          return differing_pixels(screen_rgb({r.x + 4, r.y + 4, 472, 192}), agent::DesktopScene::render_text_window(text)) <
                 10;
        },
        limit);
  }
  // Takes `n` characters back and checks the window is empty again.
  std::string clear_text(const std::string& w, std::size_t n) {
    // One BackSpace per character. Callers pass the length in bytes, which is the same only
    // because the texts they type are plain ASCII.
    if (n) run("xdotool key --delay 15 --repeat " + std::to_string(n) + " BackSpace");
    return text_shows(w, "") ? "" : "the text window did not empty";
  }

  // ---- the actions ----

  std::vector<std::pair<std::string, Action>> actions() {
    // The names serve as keys in the report and as part of screenshot file names. The list is made
    // anew for each round and run in this order.
    std::vector<std::pair<std::string, Action>> all{
        {"typing", [this] { return typing(round_machine()); }},
        {"text to machine", [this] { return text_to_machine(round_machine()); }},
        {"text and picture out", [this] { return text_and_picture_out(round_machine()); }},
        {"picture to machine", [this] { return picture_to_machine(); }},
        {"files out via mount", [this] { return files_out(); }},
        {"files pasted in", [this] { return files_pasted_in(); }},
        {"drag in", [this] { return drag_in(); }},
        {"drag out", [this] { return drag_out(); }},
        {"calculator window", [this] { return calculator(); }},
        {"terminal", [this] { return terminal(); }},
        {"notification", [this] { return notification(); }},
        {"privilege prompt", [this] { return privilege(); }},
        {"tcp forward", [this] { return tcp_forward(); }},
        {"udp forward", [this] { return udp_forward(); }},
        {"reconnect", [this] { return reconnect(); }},
    };
    if (!o_.link_dir.empty()) all.emplace_back("partition mid-paste", [this] { return partition_mid_paste(); });
    return all;
  }
  // Alternates with every call. Three actions of a round ask, so the first round gives them
  // machines 0, 1, 0 and the second 1, 0, 1: each action gets to both.
  int round_machine() { return static_cast<int>(turn_++ % 2); }

  std::string typing(int m) {
    std::string w = focus_text(m);
    if (w.empty()) return "no text window";
    // The counter makes each text new, so a picture left from an earlier round cannot pass for
    // this one.
    const std::string typed = "soak " + std::to_string(++counter_) + " typed";
    run("xdotool type --delay 40 '" + typed + "'");
    if (!text_shows(w, typed)) return "typed text not shown whole";
    return clear_text(w, typed.size());
  }

  std::string text_to_machine(int m) {
    std::string w = focus_text(m);
    if (w.empty()) return "no text window";
    const std::string text = "pasted " + std::to_string(++counter_) + " here";
    // xclip stays in the background to serve the selection. Its output is sent away so that it
    // does not hold open the output run() reads.
    run("printf '%s' '" + text + "' | xclip -i -selection clipboard >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
    run("xdotool key ctrl+v");
    if (!text_shows(w, text)) return "the pasted text is not shown";
    return clear_text(w, text.size());
  }

  std::string text_and_picture_out(int m) {
    std::string w = focus_text(m);
    if (w.empty()) return "no text window";
    const std::string text = "copied " + std::to_string(++counter_);
    run("xdotool type --delay 40 '" + text + "'");
    if (!text_shows(w, text)) return "typed text not shown whole";
    run("xdotool key ctrl+c");
    std::string failure;
    // Tried again until the text matches, because the clipboard may still hold what an earlier
    // action left. The timeout keeps an owner that never answers from blocking the run.
    if (!eventually([&] { return run("timeout 5 xclip -o -selection clipboard 2>/dev/null") == text; }, 10s)) {
      failure = "the copied text did not arrive";
    } else {
      // Through a file: the picture has NUL bytes.
      const fs::path file = home_ / "outbox/copied.png";
      run("timeout 10 xclip -o -selection clipboard -t image/png > '" + file.string() + "' 2>/dev/null");
      const std::string png = app::testing::read_text(file);
      auto picture = agent::decode_png({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
      if (!picture) failure = "the copied picture does not decode: " + picture.error();
      else if (picture->width == 0 || picture->height == 0) failure = "the copied picture is empty";
    }
    // Done after a failure as well, so the next action finds an empty window; the earlier failure
    // is the one reported.
    auto cleared = clear_text(w, text.size());
    return failure.empty() ? cleared : failure;
  }

  std::string picture_to_machine() {
    // The machine takes no pictures into its text window; what is checked is
    // that offering one costs nothing and changes nothing there.
    const fs::path png = home_ / "outbox/picture.png";
    // Drawn once and offered again in every later round.
    if (!fs::exists(png)) {
      auto bytes = agent::encode_png(agent::Calculator::render(std::to_string(counter_)));
      if (!bytes) return bytes.error();
      std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                 static_cast<std::streamsize>(bytes->size()));
    }
    std::string w = focus_text(0);
    if (w.empty()) return "no text window";
    run("xclip -i -selection clipboard -t image/png '" + png.string() + "' >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
    run("xdotool key ctrl+v");
    // The window is empty before the paste, so checking at once would pass even if the picture
    // were about to change it.
    std::this_thread::sleep_for(1s);
    return text_shows(w, "", 3s) ? "" : "a pasted picture changed the text";
  }

  // Files, launched from the panel on the first machine.
  std::string open_files() {
    std::string files = window_of(0, "Files");
    // A window left open by an action that could not close it is used again.
    if (!files.empty()) return files;
    std::string panel = machine_page(0);
    if (panel.empty()) return {};
    launch_from_panel(panel, "folders");
    return wait_window_of(0, "Files", 20s);
  }
  void close_window(const std::string& w) {
    activate(w);
    run("xdotool key alt+F4");
  }
  // Paths from a text/uri-list.
  static std::vector<std::string> paths_of(const std::string& uri_list) {
    std::vector<std::string> out;
    std::istringstream in(uri_list);
    for (std::string uri; std::getline(in, uri);) {
      // Lines of a URI list end in CR LF and getline removes only the LF.
      if (!uri.empty() && uri.back() == '\r') uri.pop_back();
      if (uri.starts_with("file://")) out.push_back(uri.substr(7));
    }
    return out;
  }
  static std::string check_machine_files(const std::vector<std::string>& paths) {
    const auto& expected = agent::files_window_files();
    if (paths.size() != expected.size()) return "got " + std::to_string(paths.size()) + " paths";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (fs::path(paths[i]).filename() != expected[i].name) return "wrong name " + paths[i];
      if (app::testing::read_text(paths[i]) != expected[i].bytes) return "wrong content in " + paths[i];
    }
    return {};
  }

  std::string files_out() {
    std::string files = open_files();
    if (files.empty()) return "Files did not open";
    activate(files);
    click(files, 100, 60);
    run("xdotool key ctrl+c");
    std::vector<std::string> paths;
    eventually(
        [&] {
          // Repeated until the number of paths is right, as the selection may still be an older
          // one just after the copy. When time runs out the last answer goes to the check, which
          // names what is wrong.
          paths = paths_of(run("timeout 10 xclip -o -selection clipboard -t text/uri-list 2>/dev/null"));
          return paths.size() == agent::files_window_files().size();
        },
        20s);
    std::string failure = check_machine_files(paths);
    close_window(files);
    if (!eventually([&] { return window_of(0, "Files").empty(); }, 10s) && failure.empty()) failure = "Files did not close";
    return failure;
  }

  // A few fresh local files of this round.
  std::vector<fs::path> outbox_files(const std::string& tag) {
    // The counter gives every batch new names. received() searches the whole log of the run, where
    // a name used twice could be matched by the earlier transfer.
    const fs::path dir = home_ / "outbox" / (tag + "-" + std::to_string(++counter_));
    fs::create_directories(dir);
    std::vector<fs::path> out;
    // One small file of 1 to 4096 bytes, one from 64 KiB to a byte under 128 KiB, and one of
    // exactly 1 MiB.
    const std::size_t sizes[] = {1 + rng_() % 4096, 64 * 1024 + rng_() % 65536, 1 << 20};
    for (std::size_t i = 0; i < 3; ++i) {
      out.push_back(dir / (tag + "-" + std::to_string(counter_) + "-" + std::to_string(i) + ".bin"));
      std::ofstream(out.back(), std::ios::binary) << random_bytes(sizes[i], rng_);
    }
    return out;
  }
  // Whether the machine received each of `sent` whole: the stand-ins log
  // every file they receive with its size and SHA-256.
  std::string received(const std::vector<fs::path>& sent) {
    std::vector<std::string> wanted;
    for (const auto& p : sent) {
      wanted.push_back("\"path\":\"" + p.filename().string() + "\",\"size\":" + std::to_string(fs::file_size(p)) +
                       ",\"sha256\":\"" + sha256_of(p) + "\"");
    }
    std::size_t missing = wanted.size();
    eventually(
        [&] {
          const std::string log = standins_log();
          // Recounted from the whole log on each try; the last count is what the failure message
          // reports.
          missing = static_cast<std::size_t>(
              std::count_if(wanted.begin(), wanted.end(), [&](const auto& w) { return log.find(w) == std::string::npos; }));
          return missing == 0;
        },
        60s);
    if (missing) return std::to_string(missing) + " of " + std::to_string(wanted.size()) + " files were not received whole";
    return {};
  }

  // Pastes `files` onto the first machine's text window.
  std::string paste_files(const std::vector<fs::path>& files) {
    // Success means only that the paste was set off; whether the files arrive is for the caller to
    // check.
    std::string uris;
    for (const auto& p : files) uris += "file://" + p.string() + "\n";
    std::ofstream(home_ / "outbox/uris") << uris;
    std::string w = focus_text(0);
    if (w.empty()) return "no text window";
    run("xclip -i -selection clipboard -t text/uri-list '" + (home_ / "outbox/uris").string() + "' >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
    run("xdotool key ctrl+v");
    return {};
  }

  std::string files_pasted_in() {
    const auto sent = outbox_files("pasted");
    if (auto failure = paste_files(sent); !failure.empty()) return failure;
    return received(sent);
  }

  // A packet crosses the link when a connection to a closed port on the
  // agent's side is refused from there.
  static bool link_carries() {
    const std::string address(norla::testing::link::Link::address(norla::testing::link::Side::agent));
    // bash opens the connection itself through /dev/tcp and reports on stderr, hence the
    // redirection. On a dead link nothing answers and the timeout ends the try without the word
    // looked for.
    return run("timeout 3 bash -c '</dev/tcp/" + address + "/9' 2>&1").find("refused") != std::string::npos;
  }

  std::string set_partition(bool on) {
    // "done" is printed only when the script succeeded, so the end of the output tells success
    // from an error text.
    const std::string command = std::string(norla::testing::link::link_script()) + " partition '" +
                                (o_.link_dir / "link").string() + "' " + (on ? "on" : "off") + " 2>&1 && echo done";
    const std::string said = run(command);
    return said.ends_with("done\n") ? "" : "the link did not switch: " + said;
  }

  // Ten seconds without a packet either way while files go to the first
  // machine: each file arrives whole or the client ends its paste as
  // failed, and afterwards the session carries typing again or its windows
  // are gone (then it is connected again for the rounds that follow).
  std::string partition_mid_paste() {
    const auto sent = outbox_files("parted");
    // Failures of earlier rounds stay in the log, so only a higher count afterwards belongs to
    // this paste.
    const auto failed_before = count_of(client_log(), "\"phase\":\"Failed\"");
    if (auto failure = paste_files(sent); !failure.empty()) return failure;
    // Lets the paste get under way, so that the cut falls while files are being sent.
    std::this_thread::sleep_for(1500ms);
    if (auto failure = set_partition(true); !failure.empty()) return failure;
    std::this_thread::sleep_for(10s);
    const auto healed_failure = set_partition(false);
    if (!healed_failure.empty()) return healed_failure;
    const auto healed = std::chrono::steady_clock::now();

    std::vector<std::string> whole, names;
    for (const auto& p : sent) {
      // Two patterns per file: the name alone finds any record of it, the longer one a record with
      // the right size and checksum.
      names.push_back("\"path\":\"" + p.filename().string() + "\"");
      whole.push_back(names.back() + ",\"size\":" + std::to_string(fs::file_size(p)) + ",\"sha256\":\"" + sha256_of(p) +
                      "\"");
    }
    std::string failure;
    bool all_whole = false, reported = false;
    eventually(
        [&] {
          const std::string log = standins_log();
          for (std::size_t i = 0; i < sent.size() && failure.empty(); ++i) {
            // Both searches use the same reading of the log. A file recorded by name without its
            // right size and checksum arrived damaged, which is worse than not arriving and ends
            // the wait at once.
            if (log.find(names[i]) != std::string::npos && log.find(whole[i]) == std::string::npos)
              failure = sent[i].filename().string() + " arrived with other bytes";
          }
          all_whole = std::all_of(whole.begin(), whole.end(), [&](const auto& w) { return log.find(w) != std::string::npos; });
          reported = count_of(client_log(), "\"phase\":\"Failed\"") > failed_before;
          // Any of the three settles it: damage, all files whole, or the client saying that the
          // paste failed.
          return !failure.empty() || all_whole || reported;
        },
        120s);
    if (!failure.empty()) return failure;
    if (!all_whole && !reported) return "the files neither arrived whole nor was the paste reported failed";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - healed).count();

    std::string w = focus_text(0);
    const std::string typed = "after " + std::to_string(++counter_);
    bool typing = false;
    // Without a text window the session has ended, and there is nothing to type into.
    if (!w.empty()) {
      run("xdotool type --delay 40 '" + typed + "'");
      typing = text_shows(w, typed, 60s);
    }
    std::printf("soak: partition mid-paste: %s %.1f s after the link came back; typing %s\n",
                all_whole ? "files whole" : "paste reported failed", took, typing ? "carried again" : "not carried");
    std::fflush(stdout);
    if (typing) return clear_text(w, typed.size());
    // A window that is still there but takes no typing is the bad case: the session neither
    // recovered nor ended. Once the window is gone, connecting again restores what the later
    // actions count on.
    if (!window_of(0, "Norla text window").empty()) return "the session neither carries typing nor ended";
    connected_[0] = false;
    if (auto again = connect(0); !again.empty()) return "the session ended; connecting again: " + again;
    return {};
  }

  std::string drag_in() {
    const auto sent = outbox_files("dragged");
    std::string w = window_of(0, "Norla text window");
    if (w.empty()) return "no text window";
    activate(w);
    const Rect text = placement(w);
    // At the bottom left, clear of the activity island.
    std::vector<std::string> args{(o_.source / "src/platform/xdnd/testing/gtk_peer.py").string(), "source", "40",
                                  "820"};
    for (const auto& p : sent) args.push_back("file://" + p.string());
    // Stays in scope until received() has returned, so the drag's source is still there while the
    // files are being taken.
    platform::xdnd::testing::PeerProcess source(args);
    auto at = source.ready();
    if (!at) return "the drag source did not start";
    // The peer reports where its window really is; the pointer goes from a point inside it to one
    // inside the text window.
    platform::xdnd::testing::drag_pointer(at->x + 50, at->y + 50, text.x + 200, text.y + 100);
    return received(sent);
  }

  std::string drag_out() {
    std::string files = open_files();
    if (files.empty()) return "Files did not open";
    // A new name for each drop, so the wait below cannot be satisfied by an earlier round's file.
    const fs::path got = home_ / ("dropped-" + std::to_string(++counter_));
    platform::xdnd::testing::PeerProcess target(
        {(o_.source / "src/platform/xdnd/testing/gtk_peer.py").string(), "target", "1300", "600", got.string()});
    auto at = target.ready();
    if (!at) return "the drop target did not start";
    activate(files);
    const Rect r = placement(files);
    platform::xdnd::testing::drag_pointer(r.x + 100, r.y + 60, at->x + 50, at->y + 50);
    std::string failure;
    // The file can exist before anything is in it, so its size is checked too. The short sleep
    // that follows lets the rest be written.
    if (!eventually([&] { return fs::exists(got) && fs::file_size(got) > 0; }, 30s)) {
      failure = "nothing was dropped";
    } else {
      std::this_thread::sleep_for(300ms);
      const std::string data = app::testing::read_text(got);
      // The target's first line is skipped and the URI list follows it. If there is no newline,
      // npos + 1 wraps to 0 and the whole text is taken.
      failure = check_machine_files(paths_of(data.substr(data.find('\n') + 1)));
    }
    close_window(files);
    eventually([&] { return window_of(0, "Files").empty(); }, 10s);
    return failure;
  }

  std::string calculator() {
    std::string panel = machine_page(1);
    if (panel.empty()) return "the panel does not show";
    launch_from_panel(panel, "Calculator");
    std::string calc = wait_window_of(1, "Calculator", 20s);
    if (calc.empty()) return "Calculator did not open";
    // Out from under the activity island, which grows over the middle of
    // the screen with every transfer it lists.
    run("xdotool windowmove " + calc + " 40 560");
    // The move takes effect some time after the command; clicks and comparisons go by the window's
    // position.
    eventually([&] { return placement(calc).x < 200; }, 5s);
    activate(calc);
    run("xdotool key Escape");  // it keeps what it showed when it was closed
    if (!eventually([&] { return shows(calc, agent::Calculator::render("0")); }, 10s)) {
      close_window(calc);
      return "Calculator does not clear";
    }
    // Both factors lie between 2 and 91, so the product is between 4 and 8281 and a display left
    // at 0 can never pass.
    const int a = 2 + static_cast<int>(rng_() % 90), b = 2 + static_cast<int>(rng_() % 90);
    run("xdotool type --delay 60 '" + std::to_string(a) + "*" + std::to_string(b) + "='");
    std::string failure;
    if (!eventually([&] { return shows(calc, agent::Calculator::render(std::to_string(a * b))); }, 10s)) {
      failure = "Calculator does not show " + std::to_string(a * b);
      keep_screenshot((o_.out / ("calculator-" + std::to_string(a) + "x" + std::to_string(b) + ".png")).string());
    }
    // Closed after a wrong result too, so that the next round opens a new window.
    close_window(calc);
    if (!eventually([&] { return window_of(1, "Calculator").empty(); }, 10s) && failure.empty())
      failure = "Calculator did not close";
    return failure;
  }

  std::set<std::string> visible_windows() {
    std::set<std::string> out;
    // The pattern "." matches any window whose name has at least one character.
    std::istringstream ids(run("xdotool search --onlyvisible --name . 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) out.insert(id);
    return out;
  }

  std::string terminal() {
    std::string panel = machine_page(0);
    if (panel.empty()) return "the panel does not show";
    // Taken with the panel already open, so what appears after the click stands out as new.
    const auto before = visible_windows();
    click(panel, 150, 145);
    std::string term;
    eventually(
        [&] {
          for (const auto& id : visible_windows()) {
            if (before.count(id)) continue;
            const std::string name = run("xdotool getwindowname " + id + " 2>/dev/null");
            // Windows of the client's own and text windows can also appear meanwhile; they are not
            // the terminal.
            if (name.find("Marquen Norla") == std::string::npos && name.find("Norla text window") == std::string::npos) {
              term = id;
              return true;
            }
          }
          return false;
        },
        30s);
    if (term.empty()) return "no terminal window";
    const fs::path proof = home_ / ("terminal-" + std::to_string(++counter_));
    // The shell may not be ready for typing at first, so the line is typed up to three times;
    // running it twice does no harm.
    for (int i = 0; i < 3 && !fs::exists(proof); ++i) {
      std::this_thread::sleep_for(1500ms);
      activate(term);
      // The file is touched after 20000 lines of output, so its presence shows that the terminal
      // got through them.
      run("xdotool type --delay 30 'seq 1 20000; touch " + proof.string() + "' && xdotool key Return");
      eventually([&] { return fs::exists(proof); }, 10s);
    }
    std::string failure = fs::exists(proof) ? "" : "the terminal did not run what was typed";
    close_window(term);
    if (!eventually([&] { return !visible_windows().count(term); }, 10s) && failure.empty())
      failure = "the terminal window did not close";
    return failure;
  }

  std::string notification() {
    // The machines raise "The desktop is ready" as each session starts; the
    // latest one not answered yet gets its seventh action.
    const auto calls = desktop_->notification_calls("Notify");
    // The list's size stands for "none found".
    std::size_t index = calls.size();
    // Goes backwards from the latest call and stops at those dealt with before: with 5 calls and 3
    // answered it looks at places 4 and 3.
    for (std::size_t i = calls.size(); i-- > answered_notifications_;) {
      // Of the arguments of Notify, number 3 is the summary and number 5 the list of actions.
      if (calls[i].get<2>()[3].get<std::string>() == "The desktop is ready") {
        index = i;
        break;
      }
    }
    if (index == calls.size()) return {};  // none since the last answer: nothing to do this round
    // Marks all calls so far as dealt with, older ones included, whatever comes of this answer.
    answered_notifications_ = calls.size();
    const auto actions = calls[index].get<2>()[5].get<std::vector<std::string>>();
    // Keys and labels take turns in the list, so 16 entries make eight pairs, and actions[14],
    // used below, is the key of the eighth.
    if (actions.size() < 16) return "the notification has " + std::to_string(actions.size() / 2) + " actions";
    const auto reports_before = count_of(standins_log(), "\"action_key\":\"report\"");
    // The daemon numbers its notifications from 1 in the order they came.
    desktop_->notifications->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.freedesktop.Notifications"), std::string("ActionInvoked"), std::string("us"),
                       std::vector<sdbus::Variant>{sdbus::Variant(static_cast<std::uint32_t>(index + 1)),
                                                   sdbus::Variant(actions[14])});
    if (!eventually([&] { return count_of(standins_log(), "\"action_key\":\"report\"") > reports_before; }, 10s))
      return "the notification's action did not reach the machine";
    return {};
  }
  // Counts matches that do not overlap. `what` must not be empty, or the search would never move
  // on.
  static std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  std::string privilege() {
    const std::string raised = post("privilege_url");
    const auto id_at = raised.find("\"id\":\"");
    if (id_at == std::string::npos) return "no privilege request: " + raised;
    // Skips the six characters of "id":" and takes the 36 of a UUID.
    const std::string id = raised.substr(id_at + 6, 36);
    std::string island;
    if (!eventually([&] { return !(island = visible_window_named("Marquen Norla · 活动")).empty(); }, 20s))
      return "the island did not show";
    // The island shows the oldest request not decided at its top: requests
    // an earlier round left (one whose approval did not get through) come
    // first, and each approval brings the next one up.
    const std::string ours = "privilege_decided=" + id + " approved";
    bool approved = false;
    // Up to four approvals, so as many as three requests left from earlier rounds can stand before
    // this one.
    for (int i = 0; i < 4 && !approved; ++i) {
      std::this_thread::sleep_for(800ms);
      if (i > 0 && (island = visible_window_named("Marquen Norla · 活动")).empty()) break;
      const auto decided_before = count_of(standins_out(), "privilege_decided=");
      // The approve button is found by its distance from the right edge, as the island's width
      // varies.
      click(island, placement(island).width - 33, 20);
      eventually(
          [&] {
            const std::string out = standins_out();
            approved = out.find(ours) != std::string::npos;
            // Any new decision ends the wait: if it was for an older request, the next pass clicks
            // again for the one now on top.
            return approved || count_of(out, "privilege_decided=") > decided_before;
          },
          10s);
    }
    if (!approved) return "the approval did not reach the service";
    eventually([&] { return visible_window_named("Marquen Norla · 活动").empty(); }, 10s);
    return {};
  }

  std::string tcp_forward() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(tcp_listen_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return "the forward does not accept";
    }
    // 4 MiB, large enough that it cannot simply sit in the socket buffers.
    const std::string sent = random_bytes(4 << 20, rng_);
    std::string got;
    std::size_t off = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    char buf[65536];
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
      // Room to write is asked about only while bytes are left to send; afterwards it would be
      // reported at once every time and the loop would spin. Sending and receiving share the loop
      // because the echo comes back while the data is still going out, and leaving it unread would
      // stall both directions.
      pollfd p{fd, static_cast<short>(POLLIN | (off < sent.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      if (p.revents & POLLOUT) {
        // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE that ends the
        // program.
        const ssize_t w = ::send(fd, sent.data() + off, std::min<std::size_t>(65536, sent.size() - off), MSG_NOSIGNAL);
        if (w > 0) off += static_cast<std::size_t>(w);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    if (got.size() != sent.size()) return "echoed " + std::to_string(got.size()) + " of " + std::to_string(sent.size());
    return got == sent ? "" : "the echo differs";
  }

  std::string udp_forward() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(udp_listen_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[4096];
    auto take = [&](std::set<std::string>& into, std::chrono::steady_clock::time_point until, std::size_t enough) {
      // Counts distinct datagrams, as `into` is a set: one that arrives twice does not stand in
      // for one that is lost.
      while (into.size() < enough && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A late answer to the opening datagrams is not one of the measured.
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) != "open") {
          into.insert(std::string(buf, static_cast<std::size_t>(n)));
        }
      }
    };
    // The flow is open once a first datagram came back: until then the
    // machine has nowhere to put them, and past 32 waiting the rest are
    // dropped by design.
    std::set<std::string> opened;
    // Up to 20 tries of one second each.
    for (int i = 0; i < 20 && opened.empty(); ++i) {
      ::send(fd, "open", 4, 0);
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (opened.empty() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) opened.insert("open");
      }
    }
    if (opened.empty()) {
      ::close(fd);
      return "the flow did not open";
    }
    // Enough datagrams to tell a lossy link's few from a fault's many, at a
    // rate a lossy link's session carries.
    std::set<std::string> sent, back;
    for (int i = 0; i < 100; ++i) {
      // The number in front makes each datagram unique and lets the failure name the lost ones;
      // the random bytes reveal any change.
      std::string d = std::to_string(i) + ":" + random_bytes(500, rng_);
      sent.insert(d);
      ::send(fd, d.data(), d.size(), 0);
      // Paces the sending and empties the socket meanwhile. It returns early when everything sent
      // so far is back, and after about 10 ms otherwise.
      take(back, std::chrono::steady_clock::now() + 10ms, sent.size());
    }
    take(back, std::chrono::steady_clock::now() + 10s, sent.size());
    ::close(fd);
    for (const auto& d : back) {
      if (!sent.count(d)) return "a datagram came back changed";
    }
    // Forwarded datagrams cross the session as datagrams: a lossy link
    // loses some (about 4% at 2% each way), loopback none.
    const std::size_t may_lose = o_.link_dir.empty() ? 0 : sent.size() / 4;
    // Of 100 datagrams, 75 are enough through a link; without one, all 100 must return.
    if (back.size() + may_lose >= sent.size()) return {};
    std::string missing;
    for (const auto& d : sent) {
      if (!back.count(d)) missing += (missing.empty() ? "" : ",") + d.substr(0, d.find(':'));
    }
    return std::to_string(back.size()) + " of " + std::to_string(sent.size()) + " datagrams came back (lost: " +
           missing + ")";
  }

  // The second machine: disconnected from its page's menu, its windows
  // gone, then connected again.
  std::string reconnect() {
    std::string panel = machine_page(1);
    if (panel.empty()) return "the panel does not show";
    const Rect r = placement(panel);
    // Works by position alone; the text passed in only tells the reader which item is meant.
    auto menu_item = [&](const char* what) {
      click(panel, r.width - 24, 68);  // "更多", at the right of the machine's bar
      std::this_thread::sleep_for(500ms);
      click(panel, r.width - 108, 108);  // the menu's first item
      (void)what;
    };
    menu_item("断开连接");
    if (!eventually([&] { return window_of(1, "Norla text window").empty(); }, 20s))
      return "the windows stayed after the disconnect";
    // Cleared only once the windows are gone. Were it cleared before the wait, one machine would
    // count as connected, window_of() would accept plain titles, and the first machine's text
    // window would be taken for the second's.
    connected_[1] = false;
    std::this_thread::sleep_for(1s);
    return connect(1);
  }

  Options o_;
  std::mt19937_64 rng_;
  // Declared before the bus, the echo servers and the script, so it is destroyed after them and
  // their files stay in place until they are done.
  app::testing::TempDir home_;
  std::unique_ptr<DesktopBus> desktop_;
  EchoServers echo_;
  std::unique_ptr<Process> script_;
  std::map<std::string, std::string> printed_;
  std::string tray_;
  pid_t client_pid_ = -1;
  std::uint16_t tcp_listen_ = 0, udp_listen_ = 0;
  bool connected_[2] = {false, false};
  // Set again by start() once signed in.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Guards `samples_`, which the sampler fills and report() copies.
  std::mutex mu_;
  std::vector<soak::Sample> samples_;
  std::map<std::string, Outcome> outcomes_;
  bool link_lost_ = false;
  // How many Notify calls notification() has already gone through.
  std::size_t answered_notifications_ = 0;
  std::size_t turn_ = 0;
  // Shared by all actions, so texts and file names stay unique throughout the run.
  std::uint64_t counter_ = 0;
};

}  // namespace

// Exits 0 when the run passed, 1 when it failed or could not start, and 2 for wrong arguments.
int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: norla-soak --build DIR --source DIR --out DIR [--minutes N] [--warm-up-minutes N] "
                 "[--probe FILE] [--link RTT,JITTER,LOSS]\n");
    return 2;
  }
  auto run_soak = [&] {
    Soak soak(*options);
    return soak.run_all();
  };
  if (!options->link) return run_soak();
  // Held until main() returns, so the link lasts as long as the child that runs inside it.
  auto link = norla::testing::link::Link::start(*options->link);
  if (!link) {
    std::fprintf(stderr, "soak: the link did not start: %s\n", link.error().c_str());
    return 1;
  }
  std::printf("soak: through a link of %lld ms round trip, %lld ms jitter, %.2f%% loss\n",
              static_cast<long long>(options->link->rtt.count()), static_cast<long long>(options->link->jitter.count()),
              options->link->loss_percent);
  std::fflush(stdout);
  // The same run again, on a display of its own made on the client side:
  // X clients in another namespace than their server's reach it through
  // its socket file in /tmp/.X11-unix, which every namespace shares and
  // which a display started in any other namespace takes over.
  std::vector<std::string> args{(options->source / "scripts/display-run").string(),
                                fs::read_symlink("/proc/self/exe").string()};
  // All options but --link are handed on, so the inner run does not set up a link of its own.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--link") continue;
    args.insert(args.end(), {argv[i], argv[i + 1]});
  }
  args.insert(args.end(), {"--link-dir", (*link)->dir()});
  std::vector<char*> child_argv;
  // The pointers lead into `args`, which must not change from here on.
  for (auto& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  pid_t child = -1;
  int err = 0;
  {
    // The child is started while this is held, so it begins in the client side's namespace and
    // everything it starts inherits that.
    auto inside = (*link)->enter(norla::testing::link::Side::client);
    // Gives the error as its result rather than in errno, and does not search PATH, so the
    // script's path has to be complete.
    err = ::posix_spawn(&child, child_argv[0], nullptr, nullptr, child_argv.data(), environ);
  }
  if (err != 0) {
    std::fprintf(stderr, "soak: %s cannot start: %s\n", child_argv[0], std::strerror(err));
    return 1;
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running; it is then simply taken up
  // again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The inner run's verdict becomes this one's; a child ended by a signal counts as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
