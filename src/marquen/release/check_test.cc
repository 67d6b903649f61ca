/*
 * Runs the release check against a local HTTPS server and compares the outcome as one line of
 * text. A test sets what the server will answer, either a freshly signed index or a raw reply,
 * then runs the check on a test runtime whose clock it controls. That line starts with the
 * accepted sequence or "-", so it also shows whether a failure came before or after the index was
 * accepted. The last fixture skips the network and feeds a parsed index straight to the choice of
 * an offer.
 */
#include "marquen/release/check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/manual_clock.h"
#include "base/testing/test_runtime.h"
#include "http/testing/loopback_client.h"
#include "marquen/release/testing/signed_index.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace marquen::release {
namespace {

using base::testing::TestRuntime;
using nlohmann::json;
using norla_testing::CannedReply;
using norla_testing::HttpsServer;
using norla_testing::ReceivedRequest;

// The server's certificate, the client and the index address share this name; TLS would refuse the
// server if they disagreed.
constexpr std::string_view kHost = "releases.test";

// Takes the architecture of the build, so the expected offers hold on whichever one the tests are
// compiled for.
base::Result<RunningSystem, std::string> debian_12() { return RunningSystem{"debian", "12", std::string(kRunningArch)}; }

// Shows the sequence even for a failure, because the index may have been accepted before something
// later failed: "5 failed: ..." against "- failed: ...".
std::string describe(const IndexCheck& c) {
  std::string s = c.accepted_sequence ? std::to_string(*c.accepted_sequence) : std::string("-");
  if (std::holds_alternative<UpToDate>(c.state)) return s + " up to date";
  if (const auto* f = std::get_if<CheckFailed>(&c.state)) return s + " failed: " + f->text;
  const auto& o = std::get<UpdateOffer>(c.state);
  return s + " offer " + o.version + " " + o.url + " " + o.channel + " " + std::to_string(o.size) + " " +
         std::to_string(o.sequence);
}

class ReleaseCheckTest : public ::testing::Test {
 protected:
  // Declaration order is construction order: the server needs a certificate from `ca`, and `setup`
  // needs the executor, the server's port and `key`.
  TestRuntime rt;
  norla_testing::TestAuthority ca;
  crypto::Ed25519KeyPair key = testing::test_key(7);
  CannedReply reply;
  // The handler returns `reply` as it stands at each request, so a test changes the answer by
  // assigning to it between checks.
  HttpsServer server{ca.issue_server({std::string(kHost)}), [this](const ReceivedRequest&) { return reply; }};
  ReleaseCheckSetup setup{http::testing::loopback_client(rt.executor(), ca.cert_pem(), std::string(kHost)),
                          index_address("https://" + std::string(kHost) + ":" + std::to_string(server.port()) + "/"),
                          {key.public_key()},
                          "0.1.4",
                          debian_12};

  // Signs with `key`, so the index is accepted only while `setup.keys` holds that key's public
  // half.
  void serve(const json& index) {
    reply = CannedReply{200, {}, testing::sign_envelope(index.dump(), key), false, std::nullopt};
  }

  // `saved` stands for the sequence remembered from an earlier check; an index with a lower one is
  // refused. Each call passes `setup` as it then is, so tests may edit its fields in between.
  std::string check(std::uint64_t saved = 0) {
    auto done = rt.run(check_release_index(setup, saved), TestRuntime::Time::frozen);
    EXPECT_TRUE(done);
    return done ? describe(*done) : "(stopped)";
  }
};

TEST_F(ReleaseCheckTest, OffersUpToDateAndTheRcChannel) {
  serve(testing::sample_index());
  EXPECT_EQ(check(), "5 offer 1.0.0 https://dl.example.test/releases/1.0.0/setup.exe stable 1000 5");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/norla-desktop/linux/v1/index.json");
  EXPECT_EQ(requests[0].header("Accept"), nullptr);

  // An own version with an rc suffix moves the check to the rc channel, which offers 1.1.0-rc.1
  // here.
  setup.own_version = "0.1.4-rc.2";
  EXPECT_EQ(check(), "5 offer 1.1.0-rc.1 https://dl.example.test/releases/1.1.0-rc.1/setup.exe rc 1000 5");
  setup.own_version = "1.0.0";
  // The saved 5 equals the index's sequence, which still counts as current.
  EXPECT_EQ(check(5), "5 up to date");
}

// This client is the Linux one, of the architecture it was built for, on
// the distribution's version. The artifact's os stays "linux"; the
// systems name distributions.
TEST_F(ReleaseCheckTest, OnlyReleasesForThisSystemAreChosen) {
  // Gives every release and artifact the same values, so no other entry of the sample can admit
  // the client by accident.
  auto for_system = [](std::string os, std::string arch, std::string system) {
    json index = testing::sample_index();
    for (auto& release : index["releases"]) {
      release["systems"] = {system};
      for (auto& artifact : release["artifacts"]) {
        artifact["os"] = os;
        artifact["arch"] = arch;
      }
    }
    return index;
  };
  const std::string arch(kRunningArch);
  // The leading 5 shows that the index was accepted and only the choice of a release failed.
  const std::string nothing =
      "5 failed: the stable channel offers 1.0.0, but no release up to it runs on debian 12 " + arch +
      " or updates from 0.1.4";
  serve(for_system("windows", arch, "windows 10.0.19041"));
  EXPECT_EQ(check(), nothing);
  serve(for_system("linux", arch, "windows 10.0.19041"));
  EXPECT_EQ(check(), nothing);
  // Picks whichever of the two architectures this build is not.
  serve(for_system("linux", arch == "x86_64" ? "aarch64" : "x86_64", "debian 12"));
  EXPECT_EQ(check(), nothing);
  serve(for_system("linux", arch, "debian 13"));
  EXPECT_EQ(check(), nothing);
  serve(for_system("linux", arch, "linux 11"));
  EXPECT_EQ(check(), nothing) << "another distribution's version scale";
  serve(for_system("debian", arch, "debian 11"));
  EXPECT_EQ(check(), nothing) << "the artifact is for linux";
  // The entry is a minimum, so Debian 12 satisfies "debian 11" where "debian 13" above did not.
  serve(for_system("linux", arch, "debian 11"));
  EXPECT_EQ(check(), "5 offer 1.0.0 https://dl.example.test/releases/1.0.0/setup.exe stable 1000 5");
}

TEST_F(ReleaseCheckTest, FailuresBeforeTheIndexIsAcceptedKeepNoSequence) {
  setup.own_version = "0.1.4-dev";
  EXPECT_EQ(check(), "- failed: 当前为开发构建，请使用正式安装包检查更新");
  // A development build is turned away before any request is sent.
  EXPECT_TRUE(server.requests().empty());
  setup.own_version = "0.1.4";

  reply = CannedReply{404, {}, "gone", false, std::nullopt};
  EXPECT_EQ(check(), "- failed: 更新服务返回错误: HTTP status 404");

  serve(testing::sample_index());
  // The index has sequence 5: a saved 6 makes it a replay, while a saved 5 lets the same index be
  // read again.
  EXPECT_EQ(check(6), "- failed: 拒绝回放旧的发行索引");
  EXPECT_EQ(check(5), "5 offer 1.0.0 https://dl.example.test/releases/1.0.0/setup.exe stable 1000 5");

  setup.keys = {testing::test_key(9).public_key()};
  EXPECT_EQ(check(), "- failed: 发行索引验证失败: no release key signed the envelope");
  setup.keys = {key.public_key()};

  json expiring = testing::sample_index();
  // Read from the runtime's clock, which the check uses too, and cut to whole seconds because
  // `expires_at` counts seconds.
  const auto now = std::chrono::floor<std::chrono::seconds>(rt.clock().system_now().time_since_epoch()).count();
  // The expiry second itself is already too late; one second more, below, is enough for an offer.
  expiring["expires_at"] = now;
  serve(expiring);
  EXPECT_EQ(check(), "- failed: 发行索引验证失败: the index expired at " + std::to_string(now));
  expiring["expires_at"] = now + 1;
  serve(expiring);
  EXPECT_EQ(check(), "5 offer 1.0.0 https://dl.example.test/releases/1.0.0/setup.exe stable 1000 5");
}

TEST_F(ReleaseCheckTest, TheBodyIsBoundedTo262144Bytes) {
  serve(testing::sample_index());
  std::string body = reply.body;
  // Spaces after a JSON document are insignificant, so the envelope stays readable at exactly the
  // limit and one more byte fails on size alone.
  body.resize(kLargestIndex, ' ');
  reply.body = body;
  EXPECT_EQ(check(), "5 offer 1.0.0 https://dl.example.test/releases/1.0.0/setup.exe stable 1000 5");
  reply.body += ' ';
  EXPECT_EQ(check(), "- failed: 发行索引过大");
}

TEST_F(ReleaseCheckTest, AClockBefore1970IsRefused) {
  serve(testing::sample_index());
  base::set_clock(rt.context(),
                  std::make_shared<base::testing::ManualClock>(base::Clock::system_time(std::chrono::seconds(-1))));
  EXPECT_EQ(check(), "- failed: 系统时间无效: the clock is set before 1970-01-01 00:00:00 UTC");
}

TEST_F(ReleaseCheckTest, NoAnswerIsNoConnection) {
  setup.index_url = index_address("https://" + std::string(kHost) + ":1");
  EXPECT_TRUE(check().starts_with("- failed: 无法连接更新服务: ")) << check();
}

TEST_F(ReleaseCheckTest, ABrokenOrStalledAnswerEndsTheCheck) {
  // The header announces 100 bytes but only 9 follow. The failure therefore comes while reading
  // the body and has a different text from a failed connection.
  reply = CannedReply{200, {}, "", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"payload"};
  EXPECT_TRUE(check().starts_with("- failed: 读取发行索引失败: ")) << check();

  // A server that never answers is given up after 30 s of the task's clock.
  reply = CannedReply{200, {}, "", true, std::nullopt};
  // Earlier checks in this test have already been counted, so the wait below is for one request
  // more.
  const std::size_t asked = server.requests().size() + 1;
  auto task = rt.spawn(check_release_index(setup, 0));
  const auto start = std::chrono::steady_clock::now();
  // The request crosses a real socket, so this wait is bounded by real time. The runtime's clock
  // must not advance before the server has the request, or the 30 s would not measure the stalled
  // answer.
  while (server.requests().size() < asked && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    rt.run_until_idle();
    rt.context().run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.requests().size(), asked);
  rt.advance(std::chrono::seconds(29));
  EXPECT_FALSE(task.is_finished());
  rt.advance(std::chrono::seconds(1));
  ASSERT_TRUE(task.is_finished());
  std::optional<IndexCheck> done;
  // Joining needs a coroutine, and the result leaves it through `out`. Both values are parameters,
  // not captures, so they do not depend on the lifetime of the temporary lambda.
  rt.run([](base::JoinHandle<IndexCheck> t, std::optional<IndexCheck>& out) -> base::Task<void> {
    if (auto r = co_await t.join()) out = std::move(*r);
  }(std::move(task), done));
  ASSERT_TRUE(done);
  EXPECT_EQ(describe(*done), "- failed: 无法连接更新服务: the request timed out");
}

TEST_F(ReleaseCheckTest, FailuresAfterAcceptanceRaiseTheSequence) {
  json index = testing::sample_index();
  // Plain HTTP, an address with user information and a text that is no URL: none can serve a
  // download. The sequence is still kept, since the index itself was valid.
  index["mirrors"] = {"http://dl.example.test/", "https://user@dl.example.test/", "not a url"};
  serve(index);
  EXPECT_EQ(check(), "5 failed: 发行索引没有可用的 HTTPS 下载地址");

  serve(testing::sample_index());
  setup.running_system = [] {
    return base::Result<RunningSystem, std::string>(base::make_unexpected(std::string("no os-release file")));
  };
  EXPECT_EQ(check(), "5 failed: 无法读取系统版本：no os-release file");
}

class OfferAddressTest : public ::testing::Test {
 protected:
  Index index = *read_index(testing::sample_index().dump());

  // Sets the path in each release, so the result does not depend on which one is chosen. An error
  // comes back as its text, which lets one comparison cover both outcomes.
  std::string address(std::vector<std::string> mirrors, std::string path) {
    index.mirrors = std::move(mirrors);
    for (Release& r : index.releases) r.artifacts[0].path = path;
    auto offer = choose_update_offer(index, *ReleaseVersion::parse("0.1.4"), debian_12);
    if (!offer) return offer.error();
    return *offer ? (*offer)->url : "up to date";
  }
};

TEST_F(OfferAddressTest, ResolvesThePathAgainstTheFirstUsableMirror) {
  // Without a final slash the mirror's last segment is replaced, as in ordinary URL resolution:
  // "b" gives way to "x/y". The next case keeps "b" because of its slash.
  EXPECT_EQ(address({"https://m.test/a/b"}, "x/y"), "https://m.test/a/x/y");
  EXPECT_EQ(address({"https://m.test/a/b/"}, "x/y"), "https://m.test/a/b/x/y");
  EXPECT_EQ(address({"https://m.test/a/b/"}, "/x/y"), "https://m.test/x/y");
  EXPECT_EQ(address({"http://m.test/", "https://u:p@m.test/", "https://two.test/"}, "x"), "https://two.test/x");
  EXPECT_EQ(address({"https://m.test/"}, "https://other.test/x"), "https://other.test/x");
  // An absolute path overrides each mirror, so a second mirror cannot rescue a plain HTTP address.
  EXPECT_EQ(address({"https://m.test/", "https://two.test/"}, "http://other.test/x"),
            "发行索引没有可用的 HTTPS 下载地址");
  EXPECT_EQ(address({"https://m.test/"}, "https://user@other.test/x"), "发行索引没有可用的 HTTPS 下载地址");
  EXPECT_EQ(address({}, "x"), "发行索引没有可用的 HTTPS 下载地址");
}

}  // namespace
}  // namespace marquen::release
