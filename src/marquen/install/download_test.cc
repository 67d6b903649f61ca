#include "marquen/install/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/test_runtime.h"
#include "desktop/account/http/testing/loopback_client.h"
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

class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/download-XXXXXX";
    base_ = mkdtemp(tmpl);
    const fs::path root = base_ / "root";
    fs::create_directories(root / "versions" / "0.1.4");
    std::ofstream(root / "installation.json")
        << R"({"product":"norla-desktop/windows","installation_id":"01234567-89ab-cdef-0123-456789abcdef",)"
           R"("target":{"os":"windows","arch":"x86_64"},"channel":"stable","current":"0.1.4","pending":false,"sequence":1})";
    std::ofstream(root / kLauncherName) << "";
    setup_.http = http::testing::loopback_client(rt_.executor(), ca_.cert_pem(), "releases.test");
    setup_.executable = root / "versions" / "0.1.4" / kClientName;
    setup_.user_dir = base_ / "user";
    fs::create_directories(setup_.user_dir);
  }
  void TearDown() override { fs::remove_all(base_); }

  release::UpdateOffer offer(std::uint64_t size = 1000) {
    return {"0.1.5", "https://releases.test:" + std::to_string(server_.port()) + "/setup.exe",
            std::string(64, 'a'), "stable", size, 6};
  }
  // Runs an update that must fail before the hand-over; `stall` moves the
  // clock on once the server has the request.
  std::string fails(release::UpdateOffer o, bool stall = false) {
    UpdateInstaller installer(setup_);
    std::optional<base::Result<void, std::string>> out;
    auto h = rt_.spawn([](UpdateInstaller& i, release::UpdateOffer o, auto& out) -> base::Task<void> {
      out = co_await i.install(std::move(o), [](UpdateProgress) {});
    }(installer, std::move(o), out));
    for (int i = 0; i < 500 && !out && (!stall || server_.requests().empty()); ++i) {
      rt_.context().run_one_for(std::chrono::milliseconds(10));
    }
    if (stall) rt_.advance(std::chrono::minutes(5));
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
  norla_testing::HttpsServer server_{ca_.issue_server({"releases.test"}), [this](const auto&) { return reply_; }};
  UpdateSetup setup_;
};

TEST_F(UpdateDownloadTest, RefusesBeforeTheNetworkWhenNothingCanBeInstalled) {
  EXPECT_EQ(fails(offer(0)), "更新安装包长度无效");
  setup_.executable = base_ / "build" / kClientName;
  EXPECT_EQ(fails(offer()), "当前不是已安装的客户端，请先使用完整安装包安装");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(setup_.user_dir / "updates"));
}

TEST_F(UpdateDownloadTest, TheAnswerMustBeTheSignedLength) {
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
      {{200, {}, std::string(1000, 'x'), false, std::nullopt}, "更新安装包 SHA-256 与签名索引不符"},
  };
  for (const Case& c : cases) {
    reply_ = c.reply;
    EXPECT_EQ(fails(offer()), c.error);
    EXPECT_TRUE(no_update_directories()) << c.error;
  }
}

TEST_F(UpdateDownloadTest, AServerThatStallsEndsTheUpdate) {
  reply_.hold = true;
  EXPECT_EQ(fails(offer(), true), "更新下载长时间没有响应");
  EXPECT_TRUE(no_update_directories());
}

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
