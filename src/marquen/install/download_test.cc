/*
 * Runs whole updates through `UpdateInstaller` against HTTPS servers on the loopback address and
 * checks the error text each one ends with. The fixture lays out a small installation on disk, and
 * `fails` drives the event loop and moves the test clock by hand, so waits of 30 seconds or an
 * hour take no real time. `StallingServer` supplies answers that break off without closing. No
 * test here gets as far as the hand-over, and after a failure the updates directory must be empty
 * or absent.
 */
#include "marquen/install/download.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/testing/test_runtime.h"
#include "http/testing/loopback_client.h"
#include "marquen/install/testing/containers.h"
#include "marquen/install/update_service.h"
#include "marquen/release/testing/signed_index.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace marquen::install {
namespace {

namespace fs = std::filesystem;
using base::testing::TestRuntime;
using norla_testing::CannedReply;

namespace asio = boost::asio;

// An HTTPS server for one connection that writes `answer` and then sends
// nothing more, keeping the connection open until the client leaves.
class StallingServer {
 public:
  StallingServer(const norla_testing::IssuedCertificate& cert, std::string answer) : answer_(std::move(answer)) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which `port()` reads back. Listening starts before
    // the thread does, so a client can connect as soon as the constructor returns.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in accept or in a read. Shutting down the listener ends the first
  // and shutting down the connection the second; without that, join would wait forever.
  ~StallingServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (int fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    // Atomic because this thread sets it while the destructor reads it from another.
    connection_ = socket.native_handle();
    asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, tls_);
    tls.handshake(asio::ssl::stream_base::server, ec);
    asio::streambuf request;
    if (!ec) asio::read_until(tls, request, "\r\n\r\n", ec);
    if (!ec) asio::write(tls, asio::buffer(answer_), ec);
    char byte;
    // The client has nothing more to send, so this read blocks until it leaves or the destructor
    // shuts the connection down. That is what keeps the connection open and silent.
    if (!ec) tls.read_some(asio::buffer(&byte, 1), ec);
    // Cleared before `socket` goes out of scope and closes the descriptor, as the number could
    // then belong to something else.
    connection_ = -1;
  }

  std::string answer_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

class UpdateDownloadTest : public ::testing::Test {
 protected:
  // Builds what `find_installation` needs to accept the client: the installation record, an empty
  // launcher and a version directory. The executable's path points into that directory, but no
  // such file is written.
  void SetUp() override {
    char tmpl[] = "/tmp/download-XXXXXX";
    base_ = mkdtemp(tmpl);
    const fs::path root = base_ / "root";
    fs::create_directories(root / "versions" / "0.1.4");
    std::ofstream(root / "installation.json")
        << R"({"product":"norla-desktop/linux","installation_id":"01234567-89ab-cdef-0123-456789abcdef",)"
           R"("target":{"os":"linux","arch":"x86_64"},"channel":"stable","current":"0.1.4","pending":false,"sequence":1})";
    std::ofstream(root / kLauncherName) << "";
    setup_.http = http::testing::loopback_client(rt_.executor(), ca_.cert_pem(), "releases.test");
    setup_.executable = root / "versions" / "0.1.4" / kClientName;
    setup_.user_dir = base_ / "user";
    fs::create_directories(setup_.user_dir);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Port 0 stands for the fixture's own server. The digest of 64 times 'a' is well formed but does
  // not match the bodies served here, so even a complete download is refused in the verification.
  release::UpdateOffer offer(std::uint64_t size = 1000, std::uint16_t port = 0) {
    return {"0.1.5", "https://releases.test:" + std::to_string(port ? port : server_.port()) + "/setup.exe",
            std::string(64, 'a'), "stable", size, 6};
  }
  // Runs an update that must fail before the hand-over. With `stall_after`,
  // once the download has reached that many bytes (or the server has the
  // request, for 0) the clock moves on by `stall` less a second, then by that
  // second.
  std::string fails(release::UpdateOffer o, std::optional<std::uint64_t> stall_after = std::nullopt,
                    base::Clock::duration stall = {}) {
    UpdateInstaller installer(setup_);
    std::optional<base::Result<void, std::string>> out;
    // The coroutine gets everything as parameters, not captures: the lambda object is gone after
    // this statement, while the parameters live on in the coroutine's frame.
    auto h = rt_.spawn([](UpdateInstaller& i, release::UpdateOffer o, auto& out, auto& seen) -> base::Task<void> {
      out = co_await i.install(std::move(o), [&seen](UpdateProgress p) { seen.push_back(p); });
    }(installer, std::move(o), out, progress_));
    auto reached = [&] {
      if (!stall_after) return true;
      if (*stall_after == 0) return !server_.requests().empty();
      auto* d = progress_.empty() ? nullptr : std::get_if<update_progress::Downloading>(&progress_.back());
      return d && d->done >= *stall_after;
    };
    // At most 500 turns of up to 10 ms each, so a hanging update fails the test after about five
    // seconds instead of blocking it.
    for (int i = 0; i < 500 && !out && !reached(); ++i) rt_.context().run_one_for(std::chrono::milliseconds(10));
    if (stall_after) {
      // For a 30-second limit this moves the clock by 29 seconds, when the update must still be
      // running, and then by the last one. A limit that is too short shows up as "(ended early)".
      rt_.advance(stall - std::chrono::seconds(1));
      if (out) return "(ended early) " + (*out ? std::string() : out->error());
      rt_.advance(std::chrono::seconds(1));
    }
    for (int i = 0; i < 500 && !out; ++i) rt_.context().run_one_for(std::chrono::milliseconds(10));
    if (!out) return "(running)";
    return *out ? "(handed over)" : out->error();
  }
  bool no_update_directories() {
    return !fs::exists(setup_.user_dir / "updates") || fs::is_empty(setup_.user_dir / "updates");
  }

  fs::path base_;
  TestRuntime rt_;
  norla_testing::TestAuthority ca_;
  CannedReply reply_;
  // Declared after `ca_` and `reply_`, which it uses, so it is built after them and destroyed
  // before them. The handler reads `reply_` at each request, so a test can change the answer
  // between runs.
  norla_testing::HttpsServer server_{ca_.issue_server({"releases.test"}), [this](const auto&) { return reply_; }};
  UpdateSetup setup_;
  std::vector<UpdateProgress> progress_;
};

// The two refusals differ in cause, a zero size and a client outside any installation, but both
// must come before a request is sent or the updates directory is created.
TEST_F(UpdateDownloadTest, RefusesBeforeTheNetworkWhenNothingCanBeInstalled) {
  EXPECT_EQ(fails(offer(0)), "更新安装包长度无效");
  setup_.executable = base_ / "build" / kClientName;
  EXPECT_EQ(fails(offer()), "当前不是已安装的客户端，请先使用完整安装包安装");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(setup_.user_dir / "updates"));
}

TEST_F(UpdateDownloadTest, TheAnswerMustBeTheSignedLength) {
  // The chunked answers declare no total length, so only counting the bytes can catch them: the
  // chunk sizes 3e9 and 3e7 are hexadecimal for 1001 and 999. The last case has the right length
  // and passes the download, leaving the digest to refuse it.
  struct Case {
    CannedReply reply;
    std::string error;
  } cases[] = {
      {{404, {}, "gone", false, std::nullopt}, "更新下载服务返回错误: HTTP status 404"},
      {{200, {}, std::string(1001, 'x'), false, std::nullopt}, "更新下载长度与签名索引不符"},
      {{200, {}, std::string(999, 'x'), false, std::nullopt}, "更新下载长度与签名索引不符"},
      {{200, {}, "", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
                                  "\r\n0\r\n\r\n"},
       "更新安装包超过签名声明的长度"},
      {{200, {}, "", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e7\r\n" + std::string(999, 'x') +
                                  "\r\n0\r\n\r\n"},
       "更新安装包下载不完整"},
      // The connection ends before the declared length.
      {{200, {}, "", false, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(999, 'x')},
       "更新安装包下载不完整"},
      {{200, {}, std::string(1000, 'x'), false, std::nullopt}, "更新安装包 SHA-256 与签名索引不符"},
  };
  for (const Case& c : cases) {
    reply_ = c.reply;
    EXPECT_EQ(fails(offer()), c.error);
    EXPECT_TRUE(no_update_directories()) << c.error;
  }
}

TEST_F(UpdateDownloadTest, AServerThatStallsEndsTheUpdate) {
  // No head within its limit.
  reply_.hold = true;
  // With 0 the clock moves once the server has the request, so the time runs out while waiting for
  // the head.
  EXPECT_EQ(fails(offer(), 0, std::chrono::seconds(30)), "连接更新下载超时");
  EXPECT_TRUE(no_update_directories());

  // Half the body, then silence: the wait for the next piece ends it, and
  // what arrived was written and reported.
  StallingServer half(ca_.issue_server({"releases.test"}),
                      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'));
  // `fails` looks at the latest progress entry to see how far the download is, so entries from an
  // earlier run must not remain.
  progress_.clear();
  EXPECT_EQ(fails(offer(1000, half.port()), 500, std::chrono::seconds(30)), "更新下载长时间没有响应");
  ASSERT_FALSE(progress_.empty());
  auto* last = std::get_if<update_progress::Downloading>(&progress_.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->done, 500u);
  EXPECT_EQ(last->total, 1000u);
  EXPECT_TRUE(no_update_directories());
}

TEST_F(UpdateDownloadTest, OnlyEachPieceHasATimeLimitNotTheWholeDownload) {
  // A piece may take an hour here: the download is still running just before
  // that hour has passed, and ends when it has.
  setup_.download.piece = std::chrono::hours(1);
  StallingServer trickle(ca_.issue_server({"releases.test"}),
                         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
  // Ten bytes of 1000 are 1 percent, the least that triggers a progress report; with fewer,
  // `fails` could not tell that the piece had arrived.
  EXPECT_EQ(fails(offer(1000, trickle.port()), 10, std::chrono::hours(1)), "更新下载长时间没有响应");
  EXPECT_TRUE(no_update_directories());
}

// Covers what the cleanup may and may not remove. A directory holding only the installer
// disappears; one with another file loses just the installer. A plain file with the prefix stays,
// and a symlink with the prefix must not lead to the deletion of a file outside the updates
// directory.
TEST_F(UpdateDownloadTest, LeftoversOfEarlierUpdatesAreCleanedUp) {
  const fs::path updates = setup_.user_dir / "updates";
  fs::create_directories(updates / "update-AbC123");
  std::ofstream(updates / "update-AbC123" / "setup.exe") << "old";
  fs::create_directories(updates / "update-x");
  std::ofstream(updates / "update-x" / "setup.exe") << "old";
  std::ofstream(updates / "update-x" / "notes") << "keep";
  std::ofstream(updates / "update-notes.txt") << "keep";
  fs::create_directories(base_ / "elsewhere");
  std::ofstream(base_ / "elsewhere" / "setup.exe") << "keep";
  fs::create_directory_symlink(base_ / "elsewhere", updates / "update-link");

  ASSERT_TRUE(prepare_updates_directory(setup_.user_dir));
  EXPECT_FALSE(fs::exists(updates / "update-AbC123"));
  EXPECT_FALSE(fs::exists(updates / "update-x" / "setup.exe"));
  EXPECT_TRUE(fs::exists(updates / "update-x" / "notes"));
  EXPECT_TRUE(fs::exists(updates / "update-notes.txt"));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "setup.exe"));
}

}  // namespace
}  // namespace marquen::install
